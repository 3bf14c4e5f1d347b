#pragma once
// The TAVO file writer: appends sections to a caller-owned buffer. It keeps no
// state besides that buffer, never rewrites bytes already there and never rolls
// back: a failing operation leaves what it appended so far.

#include <cstdint>
#include <span>
#include <string_view>

#include "tavo/bit_array.hpp"
#include "tavo/error.hpp"
#include "tavo/metadata.hpp"
#include "tavo/object.hpp"
#include "tavo/section_id.hpp"
#include "tavo/slice.hpp"
#include "tavo/value_array.hpp"
#include "tavo/writer/byte_buffer.hpp"

namespace tavo {

// Largest count or length the format's 32-bit fields hold.
inline constexpr std::uint64_t kMaxCount = 2147483647;

struct FileHeader {
    std::uint8_t major = 1;
    std::uint8_t minor = 0;
};

// Bytes of the 7-bit packed form of n: 1 below 0x80, ..., 5 from 0x10000000.
constexpr std::uint32_t packed_int_size(std::uint32_t n) noexcept {
    return n < 0x80u ? 1 : n < 0x4000u ? 2 : n < 0x200000u ? 3 : n < 0x10000000u ? 4 : 5;
}

// The packed byte total of a sequence of byte strings: the sum over the items
// of packed_int_size(length) + length. Checked item by item, in order: a length
// above kMaxCount fails with `too_long`, a running total above kMaxCount with
// TooManyValuesInArray, whichever comes first. Reads only the lengths.
Expected<std::uint32_t, TavoError> packed_total(std::span<const std::string_view> items,
                                                TavoError too_long);
Expected<std::uint32_t, TavoError> packed_total(const StringList& items, TavoError too_long);

class TavoWriter {
public:
    explicit TavoWriter(ByteBuffer& out) noexcept : out_(out) {}

    ByteBuffer& buffer() noexcept { return out_; }

    // Framing and primitives.
    WriteResult write_section_id(SectionId id);
    WriteResult write_file_header(const FileHeader& header);
    void write_7bit_packed_int(std::uint32_t value);

    // Primitive forms the section writers are made of. write_count checks the
    // count first and, above kMaxCount, returns `too_large` without writing.
    void write_byte(std::uint8_t byte);
    void write_i32(std::int32_t value);
    WriteResult write_count(std::uint64_t count, TavoError too_large);
    // The name form: i32 byte length, then the bytes; StringTooLong above kMaxCount.
    WriteResult write_name(std::string_view name);

    // Values and value arrays.
    WriteResult write_object(const Object& object, bool packed);
    WriteResult write_value_array(const ValueArray& array);
    WriteResult write_encoded_bit_array(const BitArray& bits);

    // The pieces of the three operations above, on views. Each check is made on
    // a length or count before any byte it covers is read, so these also serve
    // to exercise the limits with views longer than any buffer.
    //
    // One String or Binary item, unpacked (i32 length, bytes) or packed (i32
    // total, packed length, bytes); a length above kMaxCount fails with `too_long`.
    WriteResult write_byte_string(std::string_view item, bool packed, TavoError too_long);
    // A String or Binary array in either form (see packed_total). Items that
    // start inside `readable` and have at least 16 (or 32) of its bytes from
    // their start may be copied as one (or two) whole 16-byte blocks (bytes
    // read past such an item are not written to the file): short items then
    // cost no variable-length copy each.
    WriteResult write_byte_strings(std::span<const std::string_view> items, bool packed,
                                   TavoError too_long, std::string_view readable = {});
    // A String or Binary array in the packed form whose items are already
    // encoded: `items` is each item's packed length and bytes, back to back, at
    // most kMaxCount bytes in all. Writes their i32 total, then them.
    void write_packed_items(std::span<const std::uint8_t> items);
    // Encoding 01, the type id, the i32 element count (TooManyValuesInArray).
    WriteResult write_plain_array_header(ValueType type, std::uint64_t count);
    // The elements of a plain array of a fixed-width type, back to back in
    // little-endian order; booleans one byte each, written as 0 or 1.
    void write_bool_values(std::span<const std::uint8_t> values);
    void write_values(std::span<const std::int32_t> values);
    void write_values(std::span<const std::int64_t> values);
    void write_values(std::span<const float> values);
    void write_values(std::span<const double> values);
    // Encoding 02, the type id, the i32 total of run lengths + 1, the run-length
    // bytes with their i32 count, the i32 value count: everything before the values.
    WriteResult write_run_length_header(ValueType type, std::span<const std::uint8_t> run_lengths,
                                        std::uint64_t value_count);
    // Encoding 03, type 01, the i32 bit count (BytesTooLong), then `bytes` as they are.
    WriteResult write_bit_array(std::uint64_t bit_count, std::span<const std::uint8_t> bytes);

    // Section bodies; the caller writes the section marker first.
    WriteResult write_table_metadata(const TableMetadata& table_metadata);
    WriteResult write_table_slice(const TableSlice& table_slice);
    // The end of one column slice inside a table slice: the i32 property count,
    // then the properties. A table slice is its i32 column count (see
    // write_count, TooManyColumns), then per column the ColumnSlice marker, the
    // value array and this.
    WriteResult write_column_properties(const ColumnProperties& properties);

private:
    ByteBuffer& out_;
};

}  // namespace tavo
