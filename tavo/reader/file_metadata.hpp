#pragma once
// What the reader learns from a file's header and table-metadata section.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavo/metadata.hpp"
#include "tavo/object.hpp"
#include "tavo/common/value_type.hpp"

namespace tavo {

// A column metadata property as declared: its name, type and default value.
struct PropertyDeclaration {
    std::string name;
    ValueType value_type = ValueType::String;
    std::optional<Object> default_value;
};

struct FileMetadata {
    std::uint8_t major = 1;
    std::uint8_t minor = 0;
    std::vector<Metadata> entries;  // the table-level entries, in file order
    std::vector<PropertyDeclaration> declarations;
    // One per column: its name and value type (taken from its own values of "Name"
    // and "DataType", or from their declared defaults), and in `metadata` exactly
    // the property values the column itself carries, in declaration order, each
    // with the declaration's default as `default_value`.
    std::vector<ColumnMetadata> columns;
};

}  // namespace tavo
