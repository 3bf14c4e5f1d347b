// Lookups in the metadata of a table and its columns.
#include "tavo/metadata.hpp"

namespace tavo {

std::optional<MetadataValue> ColumnMetadata::get(std::string_view property_name) const {
    // The two reserved properties hide any entry of the same name.
    if (property_name == "Name") {
        return MetadataValue::owned(Object::make<ObjectKind::String>(name));
    }
    if (property_name == "DataType") {
        return MetadataValue::owned(
            Object::make<ObjectKind::Binary>(ByteString{to_byte(data_type)}));
    }
    for (const Metadata& entry : metadata) {
        if (entry.name == property_name) return MetadataValue::borrowed(entry.value);
    }
    return std::nullopt;
}

}  // namespace tavo
