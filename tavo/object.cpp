// Object: the kind, type and element count of a typed value.
#include "tavo/object.hpp"

#include <array>
#include <type_traits>

namespace tavo {
namespace {

// Variant number -> value type id; both variants of a pair share the id.
constexpr std::array<ValueType, 24> kValueTypes = {
    ValueType::Bool,      ValueType::Bool,      ValueType::Int,       ValueType::Int,
    ValueType::Long,      ValueType::Long,      ValueType::Float,     ValueType::Float,
    ValueType::Double,    ValueType::Double,    ValueType::Opaque64A, ValueType::Opaque64A,
    ValueType::Opaque64B, ValueType::Opaque64B, ValueType::Opaque64C, ValueType::Opaque64C,
    ValueType::Opaque64D, ValueType::Opaque64D, ValueType::String,    ValueType::String,
    ValueType::Binary,    ValueType::Binary,    ValueType::Opaque128, ValueType::Opaque128,
};
static_assert(std::variant_size_v<Object::Storage> == kValueTypes.size());

template <class T>
concept Sized = requires(const T& t) { t.size(); };

}  // namespace

// A variant left valueless by an exception during assignment holds nothing:
// it answers 0 for both queries instead of reading past the table.
ValueType Object::value_type() const noexcept {
    const std::size_t index = storage_.index();
    return index < kValueTypes.size() ? kValueTypes[index] : ValueType{};
}

std::size_t Object::element_count() const noexcept {
    if (storage_.valueless_by_exception()) return 0;
    // A String or Binary scalar has a size() too, so the variant number decides.
    if (is_scalar()) return 1;
    return std::visit(
        [](const auto& held) -> std::size_t {
            if constexpr (Sized<std::decay_t<decltype(held)>>) {
                return held.size();
            } else {
                return 1;  // unreachable: every array alternative has a size
            }
        },
        storage_);
}

}  // namespace tavo
