#pragma once
// The body of a conversion: rows in chunks of chunk_size, each chunk converted
// column by column and written at once as one TableSlice section. csv_to_tavo
// runs it over the whole document; the file converter runs one per worker, each
// over pieces of the document that hold whole chunks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/convert/cell_counts.hpp"
#include "src/convert/column_builder.hpp"
#include "src/convert/conversion_options.hpp"
#include "src/convert/null_tokens.hpp"
#include "src/convert/row_queue.hpp"
#include "src/csv/csv_reader.hpp"
#include "src/csv/field_buffer.hpp"
#include "src/memory/builder_slab.hpp"
#include "src/memory/cell_arena.hpp"
#include "tavo/common/value_type.hpp"
#include "tavo/result.hpp"
#include "tavo/writer/tavo_writer.hpp"

namespace tavo::convert {

using memory::BuilderSlab;

class ChunkWriter {
public:
    // Builders for columns of these types; they keep their storage from slice
    // to slice and from one write_slices() call to the next. `pages` says how
    // the storage the builders share and the arena are backed: Huge for a
    // stream used for one conversion (page_block.hpp).
    // The cells that are `nulls` are taken as empty ones (the queued rows
    // given to write_slices() are made so by take_sample()).
    // With a `pick`, each record is read as its width of fields and column c
    // is made of field pick->fields[c] (the others are read and checked, not
    // converted); without, column c of field c.
    explicit ChunkWriter(const std::vector<tavo::ValueType>& types, ScratchPages pages = ScratchPages::Small,
                         NullTokens nulls = NullTokens(), const ColumnPick* pick = nullptr);
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    // Writes one TableSlice section per `chunk_size` rows (at least 1), the last
    // one holding the rest: first the rows `queue` holds (null: none), then
    // every further record of `reader` (which delivered the queued ones, if
    // any) up to the end of its document, `region`. `data_start` is where the
    // rows began in it. Returns the number of rows written, or the first
    // reader or writer error behind its stage prefix; what was written before
    // an error is to be discarded.
    tavo::Expected<std::uint64_t, std::string> write_slices(RowQueue* queue, CsvReader& reader,
                                                            std::string_view region, std::size_t data_start,
                                                            std::uint64_t chunk_size, tavo::TavoWriter& writer);

    // The cells of each column that the last write_slices() stored as empty
    // or invalid, in column order; empty when there were none at all.
    const std::vector<CellCounts>& counts() const noexcept { return counts_; }

    // From now on, the first cell that does not fit its column fails
    // write_slices() with "CSV value error: ...", naming the column by
    // `columns` (one per column; they outlive the writer).
    void fail_on_misfit(const ConversionReport& columns) noexcept {
        strict_ = &columns;
        counting_ = true;
    }
    // From now on the flagged cells are counted (counts()); a conversion that
    // reports nothing leaves this off and pays no more than before.
    void count_cells() noexcept { counting_ = true; }

private:
    // write_slices(), where every field makes a column (kAllFields) or not.
    template <bool kAllFields>
    tavo::Expected<std::uint64_t, std::string> write_chunks(RowQueue* queue, CsvReader& reader, std::string_view region,
                                                            std::size_t data_start, std::uint64_t chunk_size,
                                                            tavo::TavoWriter& writer);
    void reset_builders(std::size_t expected);
    // Counts the flagged cells among `cells`, just appended to column c's
    // builder from its row `row` on; the first of them is record `record`.
    void count_flagged(std::size_t c, CellColumn cells, std::size_t row, std::uint64_t record);
    // With fail_on_misfit(), the message of the first misfit counted (whose
    // records were read by `reader` from `from`, record `record` first), if
    // any: nothing else is counted before one fails.
    std::string misfit_error(const CsvReader& reader, std::size_t from, std::uint64_t record) const;

    std::vector<tavo::ValueType> types_;
    std::size_t read_width_;           // the fields of a record as read
    std::vector<std::size_t> fields_;  // the field of each column
    std::size_t batch_;
    std::size_t row_bytes_ = 1;  // the builders' bytes per row, at least 1
    std::vector<std::string_view> batch_cells_;
    BuilderSlab slab_;  // lent to the builders: it outlives them
    std::vector<ColumnBuilder> builders_;
    CellArena arena_;
    FieldBuffer scratch_;  // rows of a table without columns
    std::vector<CellCounts> counts_;
    NullTokens nulls_;
    // With null tokens, one flag per column: whether its cells are compared
    // with the tokens before they are converted. A column whose type refuses
    // every token stores a token as it stores an empty cell anyway (its
    // default value, flagged invalid), so only its flagged cells are
    // compared, when they are counted.
    std::vector<std::uint8_t> compared_;
    const ConversionReport* strict_ = nullptr;
    bool counting_ = false;
};

}  // namespace tavo::convert
