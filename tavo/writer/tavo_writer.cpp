// TavoWriter: the file header, section framing and the table end.
#include "tavo/writer/tavo_writer.hpp"

#include <cstring>

#include "tavo/common/little_endian.hpp"

namespace tavo {

WriteResult TavoWriter::write_section_id(SectionId id) {
    // One grow covers all three stores; the pointer holds only until the buffer next grows.
    std::uint8_t* at = out_.grow(3);
    at[0] = 0x91;  // 0x4C91, little-endian
    at[1] = 0x4C;
    at[2] = static_cast<std::uint8_t>(id);
    return {};
}

WriteResult TavoWriter::write_file_header(const FileHeader& header) {
    std::uint8_t* at = out_.grow(2);
    at[0] = header.major;
    at[1] = header.minor;
    return {};
}

void TavoWriter::write_7bit_packed_int(std::uint32_t value) {
    // The size must equal what store_7bit writes: 300 takes two bytes, 0xAC then 0x02.
    std::uint8_t* at = out_.grow(packed_int_size(value));
    le::store_7bit(at, value);
}

void TavoWriter::write_byte(std::uint8_t byte) { out_.push_back(byte); }

void TavoWriter::write_i32(std::int32_t value) {
    // The cast keeps the two's complement bits, so -2 is stored as FE FF FF FF.
    le::store_u32(out_.grow(4), static_cast<std::uint32_t>(value));
}

WriteResult TavoWriter::write_count(std::uint64_t count, TavoError too_large) {
    // Checked before grow, so a failure appends nothing and the narrowing below loses no bits;
    // 2147483647 itself passes.
    if (count > kMaxCount) return unexpected(too_large);
    le::store_u32(out_.grow(4), static_cast<std::uint32_t>(count));
    return {};
}

WriteResult TavoWriter::write_name(std::string_view name) {
    if (name.size() > kMaxCount) return unexpected(TavoError(TavoError::Kind::StringTooLong));
    std::uint8_t* at = out_.grow(4 + name.size());  // length and bytes in one reservation
    at = le::store_u32(at, static_cast<std::uint32_t>(name.size()));
    // An empty view may hold a null pointer, which memcpy must not receive; its zero length is
    // still written.
    if (!name.empty()) std::memcpy(at, name.data(), name.size());
    return {};
}

}  // namespace tavo
