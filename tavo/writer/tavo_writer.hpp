#pragma once
// The TAVO file writer: appends sections to a caller-owned buffer. It keeps no
// state besides that buffer, never rewrites bytes already there and never rolls
// back: a failing operation leaves what it appended so far.

#include <cstdint>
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

class TavoWriter {
public:
    explicit TavoWriter(ByteBuffer& out) noexcept : out_(out) {}

    ByteBuffer& buffer() noexcept { return out_; }

    // Framing and primitives.
    WriteResult write_section_id(SectionId id);
    WriteResult write_file_header(const FileHeader& header);
    void write_7bit_packed_int(std::uint32_t value);

    // Values and value arrays.
    WriteResult write_object(const Object& object, bool packed);
    WriteResult write_value_array(const ValueArray& array);
    WriteResult write_encoded_bit_array(const BitArray& bits);

    // Section bodies; the caller writes the section marker first.
    WriteResult write_table_metadata(const TableMetadata& table_metadata);
    WriteResult write_table_slice(const TableSlice& table_slice);

private:
    ByteBuffer& out_;
};

}  // namespace tavo
