// write_table_slice: the column count, then per column slice its marker, its
// values and its properties.

#include "tavo/writer/tavo_writer.hpp"

namespace tavo {
namespace {

using Kind = TavoError::Kind;

// The fixed property names with their i32 length in front, written as one block.
constexpr char kIsInvalid[] = "\x09\x00\x00\x00IsInvalid";
// The literal is split because a hex escape swallows every hex digit after it: joined, the E of
// ErrorCode would become part of the last \x00.
constexpr char kErrorCode[] = "\x09\x00\x00\x00" "ErrorCode";
constexpr char kHasReplacedValue[] = "\x10\x00\x00\x00HasReplacedValue";

// N comes from the array type, so the zero bytes inside the length field don't cut the name short
// as strlen would: for IsInvalid N is 14 and 13 bytes are appended.
template <std::size_t N>
void append_fixed_name(ByteBuffer& out, const char (&name)[N]) {
    out.append(name, N - 1);  // without the terminating zero
}

}  // namespace

WriteResult TavoWriter::write_table_slice(const TableSlice& table_slice) {
    // A slice without columns ends up as just this count, four zero bytes.
    if (auto r = write_count(table_slice.columns.size(), TavoError(Kind::TooManyColumns)); !r) {
        return r;
    }
    for (const ColumnSlice& column : table_slice.columns) {
        (void)write_section_id(SectionId::ColumnSlice);
        if (auto r = write_value_array(column.values); !r) return r;
        if (auto r = write_column_properties(column.properties); !r) return r;
    }
    return {};
}

WriteResult TavoWriter::write_column_properties(const ColumnProperties& properties) {
    // Must equal the number of properties written below, so a new fixed property needs both a term
    // here and its own block. Two other properties plus is_invalid and error_code give 4.
    const std::uint64_t count = properties.other_properties.size() +
                                std::uint64_t{properties.is_invalid.has_value()} +
                                std::uint64_t{properties.error_code.has_value()} +
                                std::uint64_t{properties.has_replaced_value.has_value()};
    if (auto r = write_count(count, TavoError(Kind::TooManyProperties)); !r) return r;

    // Presence decides, not content: an array that is present but empty is still counted and
    // written with its name.
    if (properties.is_invalid) {
        append_fixed_name(out_, kIsInvalid);
        if (auto r = write_encoded_bit_array(*properties.is_invalid); !r) return r;
    }
    if (properties.error_code) {
        append_fixed_name(out_, kErrorCode);
        if (auto r = write_value_array(*properties.error_code); !r) return r;
    }
    if (properties.has_replaced_value) {
        append_fixed_name(out_, kHasReplacedValue);
        if (auto r = write_encoded_bit_array(*properties.has_replaced_value); !r) return r;
    }
    for (const Property& property : properties.other_properties) {
        if (auto r = write_name(property.name); !r) return r;
        if (auto r = write_value_array(property.value); !r) return r;
    }
    return {};
}

}  // namespace tavo
