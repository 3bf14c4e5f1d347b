#pragma once
// Column type inference from the sampled cells of one column.

#include "src/lib/cell_column.hpp"
#include "tavo/value_type.hpp"

namespace csvtavo {

// Bool, Int, Long, Double or String: the first of Bool, Int, Long, Double that
// accepts every non-empty cell; String when none does or no cell is non-empty.
tavo::ValueType infer_type(CellColumn cells) noexcept;

}  // namespace csvtavo
