// The names and element widths of the value types, for the reader's messages
// and buffers.
#include "tavo/common/value_type.hpp"

namespace tavo {

// The views point at string literals, so they stay valid for the whole run. With no default label,
// compilers that check enum switches can flag an enumerator left out here.
std::string_view type_name(ValueType type) noexcept {
    switch (type) {
        case ValueType::Bool: return "Bool";
        case ValueType::Int: return "Int";
        case ValueType::Long: return "Long";
        case ValueType::Float: return "Float";
        case ValueType::Double: return "Double";
        case ValueType::Opaque64A: return "Opaque64A";
        case ValueType::Opaque64B: return "Opaque64B";
        case ValueType::Opaque64C: return "Opaque64C";
        case ValueType::Opaque64D: return "Opaque64D";
        case ValueType::String: return "String";
        case ValueType::Binary: return "Binary";
        case ValueType::Opaque128: return "Opaque128";
    }
    // Reached only by a value outside the listed enumerators, such as a cast from an unchecked
    // byte.
    return "";
}

std::optional<ValueType> value_type_of(std::uint8_t id) noexcept {
    // Test before the cast: 0x00, 0x0B and anything from 0x0E up give nullopt.
    if ((id >= 0x01 && id <= 0x0A) || id == 0x0C || id == 0x0D) return static_cast<ValueType>(id);
    return std::nullopt;
}

std::size_t element_width(ValueType type) noexcept {
    switch (type) {
        case ValueType::Bool: return 1;
        case ValueType::Int:
        case ValueType::Float: return 4;
        case ValueType::Long:
        case ValueType::Double:
        case ValueType::Opaque64A:
        case ValueType::Opaque64B:
        case ValueType::Opaque64C:
        case ValueType::Opaque64D: return 8;
        case ValueType::Opaque128: return 16;
        // Zero means no fixed width, so handle these two before dividing or multiplying by the
        // result.
        case ValueType::String:
        case ValueType::Binary: return 0;
    }
    return 0;
}

}  // namespace tavo
