// The messages of the format library's error kinds.
#include "tavo/error.hpp"

#include <array>
#include <string_view>

namespace tavo {
namespace {

// Indexed by Kind; the three kinds with a payload hold the fixed part of their text.
constexpr std::array<std::string_view, 26> kMessages = {
    "invalid bytes",
    "invalid int",
    "invalid long",
    "invalid float",
    "invalid double",
    "invalid string",
    "invalid bool",
    "invalid section id ",
    "wrong section id, expected ",
    "magic number mismatch",
    "unsupported version ",
    "invalid size",
    "metadata value array length must be zero or one",
    "invalid value type",
    "unknown type id",
    "invalid object",
    "invalid metadata",
    "column count mismatch",
    "invalid encoding",
    "string too long",
    "bytes too long",
    "too many columns",
    "too many metadata",
    "too many properties",
    "too many values in array",
    "invalid run-length encoded object",
};
// The last kind has the value 25, so the sum is 26, the number of slots in the table. Only the
// sizes are compared: the order of the texts has to follow Kind by hand, since a swapped pair
// still compiles.
static_assert(static_cast<std::size_t>(TavoError::Kind::InvalidRunLengthEncodedObject) + 1 ==
              kMessages.size());

// Three digits are enough for any byte (at most 255). They are produced lowest first and pushed in
// reverse: 205 is stored as 5, 0, 2 and written as "205". The do-while makes 0 come out as "0"
// instead of nothing.
void append_decimal(std::string& out, std::uint8_t value) {
    char digits[3];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value = static_cast<std::uint8_t>(value / 10);
    } while (value != 0);
    while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

std::string TavoError::message() const {
    const auto index = static_cast<std::size_t>(kind_);
    if (index >= kMessages.size()) return "unknown error";
    std::string text(kMessages[index]);
    // The fixed texts of the three payload kinds end in a space, so the payload follows directly:
    // byte 7 gives "invalid section id 7".
    switch (kind_) {
        case Kind::InvalidSectionId:
            append_decimal(text, a_);
            break;
        case Kind::WrongSectionId:
            text += display_name(expected());
            text += ", got ";
            text += display_name(got());
            break;
        case Kind::UnsupportedVersion:
            append_decimal(text, a_);
            text += '.';
            append_decimal(text, b_);
            break;
        default:
            break;
    }
    return text;
}

}  // namespace tavo
