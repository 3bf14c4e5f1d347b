#include "tavo/error.hpp"

#include <array>
#include <string_view>

namespace tavo {
namespace {

// Indexed by Kind.
constexpr std::array<std::string_view, 6> kMessages = {
    "string too long",
    "bytes too long",
    "too many columns",
    "too many metadata",
    "too many properties",
    "too many values in array",
};
static_assert(static_cast<std::size_t>(TavoError::Kind::TooManyValuesInArray) + 1 == kMessages.size());

}  // namespace

std::string TavoError::message() const {
    const auto index = static_cast<std::size_t>(kind_);
    if (index >= kMessages.size()) return "unknown error";
    return std::string(kMessages[index]);
}

}  // namespace tavo
