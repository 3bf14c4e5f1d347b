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
#include <string>
#include <string_view>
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
        : cursor_(data, size), options_(options), arena_(options.arena_block_size, options.arena_huge_pages) {}

    // The file header and the table-metadata section. Call once, first.
    ReadResult<FileMetadata> read_metadata();
    // The next table slice; nothing once the table end has been read.
    ReadResult<std::optional<DecodedSlice>> next_slice();

    // From the next slice on, decode only these columns (indices into the
    // file's columns, each at most once, in any order) and hand them out in
    // this order; nothing means every column. False, with nothing changed, for
    // an index out of range or repeated. Call after read_metadata (or resume).
    //
    // The other columns are skipped, still checked as far as finding the next
    // column and the slice's row count needs: each column's marker; its values'
    // encoding byte, type id (the declared one) and element count (the slice's
    // row count, as for every column); the lengths and counts that give the
    // array's size, each against the bytes left; the property count, every
    // property's name (UTF-8) and its array as far as skip_value_array checks;
    // and in full the "IsInvalid" and "HasReplacedValue" bit arrays, which
    // DecodedSlice::counts counts. The values themselves (their UTF-8, Bool
    // bytes, packed item lengths, run-length sums) are not read.
    bool select_columns(std::optional<std::vector<std::uint32_t>> columns);

    // Continues at a table-slice section (or the table end) found by another
    // reader of the same bytes: its marker is at `offset`, and it is the file's
    // slice number `index`. Lets several readers decode one file's slices.
    void resume(const FileMetadata& metadata, std::size_t offset, std::size_t index);

    std::size_t position() const noexcept { return cursor_.pos(); }
    std::size_t slices_read() const noexcept { return slices_; }
    bool at_end() const noexcept { return ended_; }

private:
    bool metadata(FileMetadata* out);
    bool table_slice(DecodedSlice* out);
    bool column_properties(DecodedColumnSlice* column, std::uint32_t rows, ColumnCounts* counts);
    bool check_values(std::uint32_t j, std::size_t vpos, ValueType type, std::uint32_t count, std::uint32_t* rows);
    bool skip_column(std::uint32_t j, std::uint32_t* rows, ColumnCounts* counts);
    // "property '<name>'", in a buffer reused from property to property (valid
    // until the next call).
    std::string_view property_label(std::string_view name);

    ByteCursor cursor_;
    ReadOptions options_;
    BufferArena arena_;  // the output buffers of the slices
    std::vector<ValueType> column_types_;
    // Per column of the file, its place among the decoded columns, or -1 when
    // it is skipped; and how many are decoded.
    std::vector<std::int64_t> slot_;
    std::size_t selected_ = 0;
    std::size_t slices_ = 0;
    bool ended_ = false;
    std::string label_;
};

}  // namespace tavo
