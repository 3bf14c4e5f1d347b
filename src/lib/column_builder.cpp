#include "src/lib/column_builder.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "src/lib/text_forms.hpp"
#include "tavo/bool_array.hpp"
#include "tavo/object.hpp"
#include "tavo/value_array.hpp"

namespace csvtavo {
namespace {

using tavo::ObjectKind;

// A column's cells are views into the document, one row's length apart, so each
// sits on its own cache line; when a batch is larger than the cache (the whole
// column in one batch), asking for the text of a cell a few rows ahead hides
// most of the latency of reaching it.
constexpr std::size_t kPrefetchAhead = 16;

// Batches from the driver are read just before they are converted, so their text
// is in cache already and needs no prefetch.
constexpr std::size_t kPrefetchBatch = 1024;

template <bool kPrefetch>
TAVO_ALWAYS_INLINE void prefetch_cell(CellColumn cells, std::size_t row) noexcept {
#if defined(__GNUC__)
    if (kPrefetch && row < cells.size()) __builtin_prefetch(cells[row].data());
#else
    (void)cells, (void)row;
#endif
}

// Room for `n` more zero elements at the back of `values`; returns where they
// begin. Beyond the reserved rows the vector grows geometrically.
template <class Element>
TAVO_ALWAYS_INLINE Element* extend(std::vector<Element>& values, std::size_t n) {
    const std::size_t first = values.size();
    values.resize(first + n);
    return values.data() + first;
}

}  // namespace

ColumnBuilder::ColumnBuilder(tavo::ValueType type, std::size_t expected_rows, std::size_t text_limit)
    : expected_(expected_rows), text_limit_(text_limit) {
    using tavo::ValueType;
    switch (type) {
        case ValueType::Bool:
            form_ = Form::Bool;
            bools_.reserve(expected_rows);
            break;
        case ValueType::Int:
            form_ = Form::Int;
            ints_.reserve(expected_rows);
            break;
        case ValueType::Long:
            form_ = Form::Long;
            longs_.reserve(expected_rows);
            break;
        case ValueType::Float:
            form_ = Form::Float;
            floats_.reserve(expected_rows);
            break;
        case ValueType::Double:
            form_ = Form::Double;
            doubles_.reserve(expected_rows);
            break;
        default:
            form_ = Form::String;
            strings_.reserve(expected_rows, 0);
            break;
    }
}

// Most columns have no invalid cell, so the flags are only allocated when the
// first one appears, for every row expected (or more once the rows outgrow that).
[[gnu::noinline, gnu::cold]] void ColumnBuilder::flag(std::size_t row) {
    if (invalid_.size() <= row) {
        invalid_.resize(std::max({row + 1, expected_, invalid_.size() * 2}));
    }
    invalid_[row] = 1;
}

// Each cell is converted by its text-form function, which writes the element and
// returns whether the cell has the form; a cell it refuses keeps the element
// type's zero and gets its flag set. An empty cell is refused by every form, so
// it needs no test of its own.
void ColumnBuilder::append(CellColumn cells) {
    if (cells.size() > kPrefetchBatch) {
        append_batch<true>(cells);
    } else {
        append_batch<false>(cells);
    }
}

template <bool kPrefetch>
void ColumnBuilder::append_batch(CellColumn cells) {
    using text_detail::parse_decimal_into;
    using text_detail::parse_integer_into;
    const std::size_t n = cells.size();
    if (n == 0) return;
    const std::size_t first = rows_;
    switch (form_) {
        case Form::Bool: {
            std::uint8_t* const out = extend(bools_, n);
            for (std::size_t i = 0; i < n; ++i) {
                prefetch_cell<kPrefetch>(cells, i + kPrefetchAhead);
                const std::optional<bool> parsed = parse_bool(cells[i]);
                if (!parsed) [[unlikely]] {
                    flag(first + i);
                    continue;
                }
                out[i] = *parsed ? 1 : 0;
            }
            break;
        }
        case Form::Int: {
            std::int32_t* const out = extend(ints_, n);
            for (std::size_t i = 0; i < n; ++i) {
                prefetch_cell<kPrefetch>(cells, i + kPrefetchAhead);
                if (!parse_integer_into<std::int32_t, 10>(cells[i], out[i])) [[unlikely]] flag(first + i);
            }
            break;
        }
        case Form::Long: {
            std::int64_t* const out = extend(longs_, n);
            for (std::size_t i = 0; i < n; ++i) {
                prefetch_cell<kPrefetch>(cells, i + kPrefetchAhead);
                if (!parse_integer_into<std::int64_t, 19>(cells[i], out[i])) [[unlikely]] flag(first + i);
            }
            break;
        }
        case Form::Float: {
            float* const out = extend(floats_, n);
            for (std::size_t i = 0; i < n; ++i) {
                prefetch_cell<kPrefetch>(cells, i + kPrefetchAhead);
                if (!parse_decimal_into(cells[i], out[i])) [[unlikely]] flag(first + i);
            }
            break;
        }
        case Form::Double: {
            double* const out = extend(doubles_, n);
            for (std::size_t i = 0; i < n; ++i) {
                prefetch_cell<kPrefetch>(cells, i + kPrefetchAhead);
                if (!parse_decimal_into(cells[i], out[i])) [[unlikely]] flag(first + i);
            }
            break;
        }
        case Form::String:
            append_strings<kPrefetch>(cells);
            break;
    }
    rows_ += n;
}

template <bool kPrefetch>
void ColumnBuilder::append_strings(CellColumn cells) {
    const std::size_t n = cells.size();
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += cells[i].size();

    // The text storage is sized once for the whole column from the average cell
    // so far (with an eighth to spare while rows are still expected), and when
    // that falls short it grows by at least half, so the copying stays linear.
    const std::size_t need = strings_.total_bytes() + total;
    if (need > string_bytes_reserved_) {
        const std::size_t rows = rows_ + n;
        std::size_t target = need;
        if (rows < expected_) {
            const double estimate = static_cast<double>(need) / static_cast<double>(rows) *
                                    static_cast<double>(expected_) * 1.125;
            target = std::max(target, static_cast<std::size_t>(std::min(estimate, 1e18)));
        }
        if (string_bytes_reserved_ != 0) {
            target = std::max(target, string_bytes_reserved_ + string_bytes_reserved_ / 2);
        }
        target = std::max(need, std::min(target, text_limit_));
        strings_.reserve(expected_, target);  // the item ends were reserved up front
        string_bytes_reserved_ = target;
    }

    const std::size_t first = rows_;
    for (std::size_t i = 0; i < n; ++i) {
        prefetch_cell<kPrefetch>(cells, i + kPrefetchAhead);
        const std::string_view cell = cells[i];
        // An empty cell is the one invalid string; its element is the empty text.
        if (cell.empty()) [[unlikely]] flag(first + i);
        strings_.push_back(cell);
    }
}

tavo::ColumnSlice ColumnBuilder::finish() {
    tavo::Object values = [&] {
        switch (form_) {
            case Form::Bool:
                return tavo::Object::make<ObjectKind::BoolArray>(tavo::BoolArray(std::move(bools_)));
            case Form::Int:
                return tavo::Object::make<ObjectKind::IntArray>(std::move(ints_));
            case Form::Long:
                return tavo::Object::make<ObjectKind::LongArray>(std::move(longs_));
            case Form::Float:
                return tavo::Object::make<ObjectKind::FloatArray>(std::move(floats_));
            case Form::Double:
                return tavo::Object::make<ObjectKind::DoubleArray>(std::move(doubles_));
            case Form::String:
                break;
        }
        return tavo::Object::make<ObjectKind::StringArray>(std::move(strings_));
    }();

    tavo::ColumnSlice slice{tavo::PlainArray{std::move(values)}, {}};
    if (!invalid_.empty()) {
        invalid_.resize(rows_);
        slice.properties.is_invalid = tavo::BoolArray(std::move(invalid_)).encode_to_bit_array();
    }
    return slice;
}

tavo::ColumnSlice build_column_slice(CellColumn cells, tavo::ValueType type) {
    ColumnBuilder builder(type, cells.size());
    builder.append(cells);
    return builder.finish();
}

}  // namespace csvtavo
