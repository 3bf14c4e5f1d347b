#pragma once
// The self-description of a table: table-level entries and, per column, its
// name, value type and further named entries.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavo/object.hpp"
#include "tavo/common/value_type.hpp"

namespace tavo {

// One named, typed entry. `value` and `default_value` are scalars (producers keep
// this; the metadata section writes a value's elements without a count).
struct Metadata {
    std::string name;
    Object value;
    std::optional<Object> default_value;
};

// The value of one column metadata property: either made for the caller
// ("Name", "DataType") or borrowed from the column's entries.
class MetadataValue {
public:
    static MetadataValue owned(Object value) { return MetadataValue(std::move(value)); }
    static MetadataValue borrowed(const Object& value) { return MetadataValue(&value); }

    const Object& get() const noexcept { return borrowed_ ? *borrowed_ : *owned_; }
    bool is_owned() const noexcept { return borrowed_ == nullptr; }

private:
    explicit MetadataValue(Object value) : owned_(std::move(value)) {}
    explicit MetadataValue(const Object* value) : borrowed_(value) {}

    std::optional<Object> owned_;
    const Object* borrowed_ = nullptr;
};

struct ColumnMetadata {
    std::string name;
    ValueType data_type = ValueType::String;
    std::vector<Metadata> metadata;

    // "Name" gives a String of `name`, "DataType" a one-byte Binary of the type id;
    // any other name the value of the first entry of `metadata` with exactly those
    // bytes, or nothing.
    std::optional<MetadataValue> get(std::string_view property_name) const;
};

struct TableMetadata {
    std::vector<Metadata> metadata;
    std::vector<ColumnMetadata> columns;
};

}  // namespace tavo
