#pragma once
// Turns the cells of one column of one chunk into a typed column slice.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/lib/cell_column.hpp"
#include "tavo/slice.hpp"
#include "tavo/string_list.hpp"
#include "tavo/value_type.hpp"

namespace csvtavo {

// Builds one column slice from cells delivered in batches: the driver hands each
// column a few hundred rows at a time, right after reading them, so the cells'
// text is still in cache when it is converted. Strings are copied, so a batch's
// cells need only stay valid during append().
//
// Every cell becomes one element, in order, of a PlainArray of the type's array
// variant (String for every type other than Bool, Int, Long, Float, Double). A
// cell that does not convert becomes the type's default value and sets its bit
// in properties.is_invalid, which is present only when some cell is invalid.
class ColumnBuilder {
public:
    // `expected_rows` sizes the storage up front; more rows may be appended (the
    // storage then grows geometrically), and fewer are fine. `text_limit` bounds
    // the string bytes the column can receive (the document's size, say): the
    // text storage, sized ahead from the average cell, never reserves beyond it.
    ColumnBuilder(tavo::ValueType type, std::size_t expected_rows, std::size_t text_limit = SIZE_MAX);

    // Converts the next cells of the column; row numbers continue from the
    // previous batches.
    void append(CellColumn cells);

    // The slice of every row appended. The builder is spent afterwards.
    tavo::ColumnSlice finish();

private:
    enum class Form : std::uint8_t { Bool, Int, Long, Float, Double, String };

    void flag(std::size_t row);
    template <bool kPrefetch>
    void append_batch(CellColumn cells);
    template <bool kPrefetch>
    void append_strings(CellColumn cells);

    Form form_;
    std::size_t expected_;
    std::size_t text_limit_;
    std::size_t rows_ = 0;
    // Only the vector of the column's form is used.
    std::vector<std::uint8_t> bools_;
    std::vector<std::int32_t> ints_;
    std::vector<std::int64_t> longs_;
    std::vector<float> floats_;
    std::vector<double> doubles_;
    tavo::StringList strings_;
    std::size_t string_bytes_reserved_ = 0;
    // One byte per row, allocated at the first invalid cell.
    std::vector<std::uint8_t> invalid_;
};

// The whole column in one batch.
tavo::ColumnSlice build_column_slice(CellColumn cells, tavo::ValueType type);

}  // namespace csvtavo
