#pragma once
// Turns the cells of one column of one chunk into a typed column slice.

#include "src/lib/cell_column.hpp"
#include "tavo/slice.hpp"
#include "tavo/value_type.hpp"

namespace csvtavo {

// One element per cell, in order, as a PlainArray of the type's array variant
// (String for every type other than Bool, Int, Long, Float, Double). A cell that
// does not convert becomes the type's default value and sets its bit in
// properties.is_invalid, which is present only when some cell is invalid.
tavo::ColumnSlice build_column_slice(CellColumn cells, tavo::ValueType type);

}  // namespace csvtavo
