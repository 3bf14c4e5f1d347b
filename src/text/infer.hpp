#pragma once
// Column type inference from the sampled cells of one column.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "src/text/cell_column.hpp"
#include "src/text/read_around_region.hpp"
#include "tavo/common/value_type.hpp"

namespace tavo::text {

// Bool, Int, Long, Double or String: the first of Bool, Int, Long, Double that
// accepts every non-empty cell; String when none does or no cell is non-empty.
// Cells inside `region` may be read around, as by TypeInference.
tavo::ValueType infer_type(CellColumn cells, std::string_view region = {}) noexcept;

// Tests only: try the numbers with the scalar forms (true) or with the vector
// forms where the processor has them (false, the default); returns whether
// the vector forms are now used. The choice is the same either way.
bool use_baseline_inference(bool baseline) noexcept;

// The same choice, made from a column's cells given a batch at a time: a type
// is ruled out by the first non-empty cell it does not accept.
class TypeInference {
public:
    // Cells that start inside `region` (the document they are views of) at
    // least kReadBehind bytes after its start and kReadAhead bytes before its
    // end are tried with the read-around number forms, which load whole words
    // around them (see text_forms.hpp); others, and all until this is
    // called, are read within their view only. The choice is the same.
    void read_ahead_within(std::string_view region) noexcept;
    void add(CellColumn cells) noexcept;
    // Takes in what `other` saw, as if its cells had been given here: the
    // choice is then that of both sets of cells, in any order.
    void merge(const TypeInference& other) noexcept {
        candidates_ &= other.candidates_;
        any_ = any_ || other.any_;
    }
    tavo::ValueType type() const noexcept;

private:
    bool any_ = false;          // a non-empty cell was seen
    unsigned candidates_ = 0xF;  // Bool, Int, Long, Double, one bit each
    ReadAroundRegion region_;
};

// The choice for every column of a table, made from its sampled rows given a
// batch at a time (one batch, or a piece of the document after another): one
// TypeInference per column.
class ColumnTypes {
public:
    explicit ColumnTypes(std::size_t width) : columns_(width) {}

    std::size_t width() const noexcept { return columns_.size(); }
    // For the cells of the batches to come (TypeInference::read_ahead_within).
    void read_ahead_within(std::string_view region) noexcept;
    // The cells of `column` in a batch, in row order.
    void add(std::size_t column, CellColumn cells) noexcept { columns_[column].add(cells); }
    // Takes in the rows `other` (as wide) saw (TypeInference::merge): rows
    // inferred apart, in any order, choose as the rows of both would.
    void merge(const ColumnTypes& other) noexcept {
        for (std::size_t c = 0; c < columns_.size() && c < other.columns_.size(); ++c) {
            columns_[c].merge(other.columns_[c]);
        }
    }
    // One type per column, in column order.
    std::vector<tavo::ValueType> types() const;

private:
    std::vector<TypeInference> columns_;
};

}  // namespace tavo::text
