#pragma once
// Column type inference from the sampled cells of one column.

#include "src/lib/cell_column.hpp"
#include "tavo/value_type.hpp"

namespace csvtavo {

// Bool, Int, Long, Double or String: the first of Bool, Int, Long, Double that
// accepts every non-empty cell; String when none does or no cell is non-empty.
tavo::ValueType infer_type(CellColumn cells) noexcept;

// The same choice, made from a column's cells given a batch at a time: a type
// is ruled out by the first non-empty cell it does not accept.
class TypeInference {
public:
    void add(CellColumn cells) noexcept;
    tavo::ValueType type() const noexcept;

private:
    bool any_ = false;          // a non-empty cell was seen
    unsigned candidates_ = 0xF;  // Bool, Int, Long, Double, one bit each
};

}  // namespace csvtavo
