#pragma once
// One chunk of rows, held column by column.

#include <optional>
#include <string>
#include <vector>

#include "tavo/bit_array.hpp"
#include "tavo/value_array.hpp"

namespace tavo {

struct Property {
    std::string name;
    ValueArray value;
};

// Present fields are written as "IsInvalid", "ErrorCode", "HasReplacedValue",
// in that order, then `other_properties`. Absent is not the same as all-false.
struct ColumnProperties {
    std::optional<BitArray> is_invalid;
    std::optional<ValueArray> error_code;
    std::optional<BitArray> has_replaced_value;
    std::vector<Property> other_properties;
};

struct ColumnSlice {
    ValueArray values;
    ColumnProperties properties;
};

struct TableSlice {
    std::vector<ColumnSlice> columns;
};

}  // namespace tavo
