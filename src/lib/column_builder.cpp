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

// The invalid flags of a column, one byte per row. Most columns have no invalid
// cell, so the bytes are only allocated when the first one appears.
class Flags {
public:
    explicit Flags(std::size_t rows) noexcept : rows_(rows) {}
    bool any() const noexcept { return !bytes_.empty(); }
    std::vector<std::uint8_t> take() noexcept { return std::move(bytes_); }
    [[gnu::noinline, gnu::cold]] void set(std::size_t row) {
        if (bytes_.empty()) bytes_.resize(rows_);
        bytes_[row] = 1;
    }

private:
    std::size_t rows_;
    std::vector<std::uint8_t> bytes_;
};

// Cells are views into the document, one row's length apart: a column's cells
// each sit on their own cache line, which a block of rows larger than the cache
// has evicted since the previous column was built. Asking for the text of a cell
// a few rows ahead hides most of that latency.
constexpr std::size_t kPrefetchAhead = 16;

TAVO_ALWAYS_INLINE void prefetch_cell(CellColumn cells, std::size_t row) noexcept {
#if defined(__GNUC__)
    if (row < cells.size()) __builtin_prefetch(cells[row].data());
#else
    (void)cells, (void)row;
#endif
}

// Converts every cell with `parse` (a text-form function writing the element
// and returning whether the cell has the form); a cell it refuses keeps the
// element type's zero and gets its flag set. The values are written in place
// into storage sized once to the row count. An empty cell is refused by every
// form, so it needs no test of its own.
template <ObjectKind Kind, class Element, class Parse>
tavo::Object convert_numeric(CellColumn cells, Flags& flags, Parse parse) {
    const std::size_t n = cells.size();
    std::vector<Element> values(n);
    Element* const out = values.data();
    for (std::size_t i = 0; i < n; ++i) {
        prefetch_cell(cells, i + kPrefetchAhead);
        if (!parse(cells[i], out[i])) [[unlikely]] flags.set(i);
    }
    return tavo::Object::make<Kind>(std::move(values));
}

tavo::Object convert_bool(CellColumn cells, Flags& flags) {
    const std::size_t n = cells.size();
    std::vector<std::uint8_t> values(n);
    std::uint8_t* const out = values.data();
    for (std::size_t i = 0; i < n; ++i) {
        prefetch_cell(cells, i + kPrefetchAhead);
        const std::optional<bool> parsed = parse_bool(cells[i]);
        if (!parsed) [[unlikely]] {
            flags.set(i);
            continue;
        }
        out[i] = *parsed ? 1 : 0;
    }
    return tavo::Object::make<ObjectKind::BoolArray>(tavo::BoolArray(std::move(values)));
}

tavo::Object convert_string(CellColumn cells, Flags& flags) {
    const std::size_t n = cells.size();
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += cells[i].size();
    tavo::StringList list;
    list.reserve(n, total);
    for (std::size_t i = 0; i < n; ++i) {
        prefetch_cell(cells, i + kPrefetchAhead);
        const std::string_view cell = cells[i];
        // An empty cell is the one invalid string; its element is the empty text.
        if (cell.empty()) [[unlikely]] flags.set(i);
        list.push_back(cell);
    }
    list.freeze();
    return tavo::Object::make<ObjectKind::StringArray>(std::move(list));
}

}  // namespace

tavo::ColumnSlice build_column_slice(CellColumn cells, tavo::ValueType type) {
    using tavo::ValueType;
    Flags flags(cells.size());
    using text_detail::parse_decimal_into;
    using text_detail::parse_integer_into;

    tavo::Object values = [&] {
        switch (type) {
            case ValueType::Bool:
                return convert_bool(cells, flags);
            case ValueType::Int:
                return convert_numeric<ObjectKind::IntArray, std::int32_t>(
                    cells, flags, [](std::string_view c, std::int32_t& v) { return parse_integer_into<std::int32_t, 10>(c, v); });
            case ValueType::Long:
                return convert_numeric<ObjectKind::LongArray, std::int64_t>(
                    cells, flags, [](std::string_view c, std::int64_t& v) { return parse_integer_into<std::int64_t, 19>(c, v); });
            case ValueType::Float:
                return convert_numeric<ObjectKind::FloatArray, float>(
                    cells, flags, [](std::string_view c, float& v) { return parse_decimal_into(c, v); });
            case ValueType::Double:
                return convert_numeric<ObjectKind::DoubleArray, double>(
                    cells, flags, [](std::string_view c, double& v) { return parse_decimal_into(c, v); });
            default:
                return convert_string(cells, flags);
        }
    }();

    tavo::ColumnSlice slice{tavo::PlainArray{std::move(values)}, {}};
    if (flags.any()) {
        slice.properties.is_invalid = tavo::BoolArray(flags.take()).encode_to_bit_array();
    }
    return slice;
}

}  // namespace csvtavo
