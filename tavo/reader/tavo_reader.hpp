#pragma once
// Strict decoding of a TAVO file held in memory (bytes, or a mapped file).
//
//   TavoReader reader(data, size);
//   auto meta = reader.read_metadata();          // file header + table metadata
//   while (auto slice = reader.next_slice()) {   // ReadResult<std::optional<DecodedSlice>>
//       if (!*slice) break;                      // the TableEnd section, and nothing after it
//       ...
//   }
//
// Every structural rule is checked: markers and section order, version 1.0,
// every count and length against the bytes that remain before anything is sized
// by it, packed lengths and totals, fixed flag values, equal row counts in a
// slice, column types against their declarations, bit-array padding, UTF-8, and
// nothing after the table end. The first fault is returned as a FormatError
// naming its byte offset. Slices are independent, so a caller that handles one
// slice at a time needs memory for one slice only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tavo/reader/buffer_arena.hpp"
#include "tavo/reader/byte_cursor.hpp"
#include "tavo/reader/decoded_slice.hpp"
#include "tavo/reader/file_metadata.hpp"
#include "tavo/reader/format_error.hpp"
#include "tavo/reader/value_reader.hpp"

namespace tavo {

class TavoReader {
public:
    TavoReader(const std::uint8_t* data, std::size_t size, ReadOptions options = {}) noexcept
        : cursor_(data, size), options_(options) {}

    // The file header and the table-metadata section. Call once, first.
    ReadResult<FileMetadata> read_metadata();
    // The next table slice; nothing once the table end has been read.
    ReadResult<std::optional<DecodedSlice>> next_slice();

    std::size_t position() const noexcept { return cursor_.pos(); }
    std::size_t slices_read() const noexcept { return slices_; }
    bool at_end() const noexcept { return ended_; }

private:
    bool metadata(FileMetadata* out);
    bool table_slice(DecodedSlice* out);
    bool column_properties(DecodedColumnSlice* column, std::uint32_t rows);

    ByteCursor cursor_;
    ReadOptions options_;
    BufferArena arena_;  // the output buffers of the slices
    std::vector<ValueType> column_types_;
    std::size_t slices_ = 0;
    bool ended_ = false;
};

}  // namespace tavo
