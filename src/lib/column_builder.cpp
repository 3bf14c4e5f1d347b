#include "src/lib/column_builder.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "src/lib/text_forms.hpp"
#include "tavo/bool_array.hpp"
#include "tavo/object.hpp"
#include "tavo/string_list.hpp"
#include "tavo/value_array.hpp"

namespace csvtavo {
namespace {

using tavo::ObjectKind;

// The invalid flags of a column, one byte per row, and whether any is set.
struct Flags {
    std::vector<std::uint8_t> bytes;
    bool any = false;
};

// Converts every cell with `parse` (a text-form function returning an optional
// element); a cell it refuses gets the element type's zero and its flag set.
// The values vector is sized once to the row count and filled in place.
template <ObjectKind Kind, class Element, class Parse>
tavo::Object convert_numeric(CellColumn cells, Flags& flags, Parse parse) {
    const std::size_t n = cells.size();
    std::vector<Element> values(n);
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::optional<Element> parsed = parse(cells[i]);
        // An empty cell is refused by every form, so it needs no test of its own.
        const std::uint8_t invalid = parsed.has_value() ? 0 : 1;
        values[i] = parsed.value_or(Element{});
        flags.bytes[i] = invalid;
        any |= invalid;
    }
    flags.any = any != 0;
    return tavo::Object::make<Kind>(std::move(values));
}

tavo::Object convert_bool(CellColumn cells, Flags& flags) {
    const std::size_t n = cells.size();
    std::vector<std::uint8_t> values(n);
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::optional<bool> parsed = parse_bool(cells[i]);
        const std::uint8_t invalid = parsed.has_value() ? 0 : 1;
        values[i] = parsed.value_or(false) ? 1 : 0;
        flags.bytes[i] = invalid;
        any |= invalid;
    }
    flags.any = any != 0;
    return tavo::Object::make<ObjectKind::BoolArray>(tavo::BoolArray(std::move(values)));
}

tavo::Object convert_string(CellColumn cells, Flags& flags) {
    const std::size_t n = cells.size();
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += cells[i].size();
    tavo::StringList list;
    list.reserve(n, total);
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view cell = cells[i];
        // An empty cell is the one invalid string; its element is the empty text.
        const std::uint8_t invalid = cell.empty() ? 1 : 0;
        list.push_back(cell);
        flags.bytes[i] = invalid;
        any |= invalid;
    }
    list.freeze();
    flags.any = any != 0;
    return tavo::Object::make<ObjectKind::StringArray>(std::move(list));
}

}  // namespace

tavo::ColumnSlice build_column_slice(CellColumn cells, tavo::ValueType type) {
    using tavo::ValueType;
    Flags flags;
    flags.bytes.resize(cells.size());

    tavo::Object values = [&] {
        switch (type) {
            case ValueType::Bool:
                return convert_bool(cells, flags);
            case ValueType::Int:
                return convert_numeric<ObjectKind::IntArray, std::int32_t>(cells, flags,
                                                                            parse_int32);
            case ValueType::Long:
                return convert_numeric<ObjectKind::LongArray, std::int64_t>(cells, flags,
                                                                             parse_int64);
            case ValueType::Float:
                return convert_numeric<ObjectKind::FloatArray, float>(cells, flags,
                                                                      parse_decimal_float);
            case ValueType::Double:
                return convert_numeric<ObjectKind::DoubleArray, double>(cells, flags,
                                                                        parse_decimal_double);
            default:
                return convert_string(cells, flags);
        }
    }();

    tavo::ColumnSlice slice{tavo::PlainArray{std::move(values)}, {}};
    if (flags.any) {
        slice.properties.is_invalid = tavo::BoolArray(std::move(flags.bytes)).encode_to_bit_array();
    }
    return slice;
}

}  // namespace csvtavo
