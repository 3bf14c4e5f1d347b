// ChunkWriter: rows cut into chunks, each built column by column and written as a TableSlice section.
#include "src/convert/chunk_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "src/convert/conversion_options.hpp"
#include "src/convert/stage_error.hpp"

namespace tavo::convert {

namespace {

// Rows per batch: the batch's views (16 bytes per cell) and their text should
// stay in the core's private cache between reading and converting them, so
// wide tables take fewer rows at a time.
constexpr std::size_t kBatchRows = 512;
constexpr std::size_t kBatchViewBytes = 256 * 1024;
constexpr std::size_t kMinBatchRows = 16;

std::size_t batch_rows(std::size_t width) noexcept {
    if (width == 0) return kBatchRows;
    const std::size_t fit = kBatchViewBytes / (width * sizeof(std::string_view));
    return std::clamp(fit, kMinBatchRows, kBatchRows);
}

// How many rows the rest of the document probably holds, from the bytes per row
// read so far (with an eighth to spare); builders are sized by it so a short last
// chunk does not reserve a full one. Only a guess: builders grow past it. Rows
// much shorter at first than later would make it far too large, so it stays
// within four times the rows read so far.
std::uint64_t expected_rows_left(std::uint64_t rows, std::size_t read, std::size_t left) noexcept {
    if (rows == 0 || read == 0) return 0;
    const double estimate =
        static_cast<double>(left) / static_cast<double>(read) * static_cast<double>(rows) * 1.125;
    return std::min(static_cast<std::uint64_t>(std::min(estimate, 1e18)), rows * 4);
}

// Bytes a builder keeps per row of its column (a string cell is a view).
std::size_t value_bytes(tavo::ValueType type) noexcept {
    const std::size_t fixed = ColumnBuilder::room_per_row(type);
    return fixed != 0 ? fixed : sizeof(std::string_view);
}

// Whether every cell of the records the reader has read from `from` on may be
// read around (see ColumnBuilder::append): the cells inside
// the document lie between `from` and the reader's position, so they have the
// margins when those bytes lie far enough inside `region`, the document; the
// others are in the arena or the reader's missing field, which have them.
static_assert(CellArena::kReadableBefore >= text::detail::kReadBehind);
static_assert(CellArena::kReadableAfter >= text::detail::kReadAhead);

// The name of a column type that the builders convert to.
const char* value_type_text(tavo::ValueType type) noexcept {
    switch (type) {
        case tavo::ValueType::Bool: return "Bool";
        case tavo::ValueType::Int: return "Int";
        case tavo::ValueType::Long: return "Long";
        case tavo::ValueType::Float: return "Float";
        case tavo::ValueType::Double: return "Double";
        default: return "String";
    }
}

// Whether a cell of `type` may hold one of the tokens as a valid value.
bool accepts_a_token(tavo::ValueType type, const NullTokens& nulls) {
    if (type == tavo::ValueType::String) return true;
    for (const std::string& token : nulls.texts()) {
        const std::string_view cell(token);
        if (!build_column_slice(text::CellColumn(&cell, 1), type).properties.is_invalid) return true;
    }
    return false;
}

bool read_around(const CsvReader& reader, std::string_view region, std::size_t from) noexcept {
    const std::string_view document = reader.document();
    return document.data() == region.data() && document.size() == region.size() &&
           from >= text::detail::kReadBehind && region.size() - reader.position() >= text::detail::kReadAhead;
}

}  // namespace

ChunkWriter::ChunkWriter(const std::vector<tavo::ValueType>& types, ScratchPages pages, NullTokens nulls,
                         const ColumnPick* pick)
    : types_(types),
      read_width_(pick != nullptr ? pick->width : types.size()),
      batch_(batch_rows(read_width_)),
      batch_cells_(read_width_ * batch_),
      slab_(pages),
      arena_(pages),
      nulls_(std::move(nulls)) {
    if (pick != nullptr) {
        fields_ = pick->fields;
    } else {
        fields_.resize(types_.size());
        for (std::size_t c = 0; c < fields_.size(); ++c) fields_[c] = c;
    }
    builders_.reserve(types_.size());
    for (const tavo::ValueType type : types_) {
        builders_.emplace_back(type, 0);
        row_bytes_ += value_bytes(type);
    }
    if (!nulls_.empty()) {
        compared_.reserve(types_.size());
        for (const tavo::ValueType type : types_) compared_.push_back(accepts_a_token(type, nulls_) ? 1 : 0);
    }
}

// The fixed-width values of every column go into one slab, each column's part
// room for `expected` rows; a column with more rows moves its values out.
void ChunkWriter::reset_builders(std::size_t expected) {
    const std::size_t width = types_.size();
    // At most 8 bytes per row and 63 of alignment per column: the sum fits.
    if (expected > SIZE_MAX / 16 / std::max<std::size_t>(width, 1)) throw std::bad_alloc();
    const auto part = [expected](tavo::ValueType type) noexcept {
        return BuilderSlab::aligned(expected * ColumnBuilder::room_per_row(type));
    };
    std::size_t total = 0;
    for (const tavo::ValueType type : types_) total += part(type);
    std::byte* room = total != 0 ? slab_.room(total) : nullptr;
    for (std::size_t c = 0; c < width; ++c) {
        const std::size_t bytes = part(types_[c]);
        if (bytes == 0) {
            builders_[c].reset(types_[c], expected);
        } else {
            builders_[c].reset(types_[c], expected, room, bytes);
            room += bytes;
        }
    }
}

// Only a column with a flagged cell (empty or refused) comes here, so a
// column whose every cell fits costs one test per batch.
[[gnu::noinline]] void ChunkWriter::count_flagged(std::size_t c, CellColumn cells, std::size_t row,
                                                  std::uint64_t record) {
    const std::vector<std::uint8_t>& flags = builders_[c].flags();
    if (flags.size() <= row) return;
    const std::size_t n = std::min(cells.size(), flags.size() - row);
    if (counts_.empty()) counts_.resize(types_.size());
    CellCounts& counts = counts_[c];
    for (std::size_t i = 0; i < n; ++i) {
        if (flags[row + i] == 0) continue;
        const std::string_view cell = cells[i];
        if (cell.empty() || (!compared_.empty() && nulls_.matches(cell))) {
            ++counts.empty;
            continue;
        }
        ++counts.invalid;
        if (counts.first_invalid.size() < kFirstInvalidKept) counts.first_invalid.emplace_back(record + i, cell);
    }
}

std::string ChunkWriter::misfit_error(const CsvReader& reader, std::size_t from, std::uint64_t record) const {
    // The first misfit in document order: the lowest record, then field.
    std::size_t column = SIZE_MAX;
    for (std::size_t c = 0; c < counts_.size(); ++c) {
        if (counts_[c].first_invalid.empty()) continue;
        if (column == SIZE_MAX || counts_[c].first_invalid[0].first < counts_[column].first_invalid[0].first) {
            column = c;
        }
    }
    if (column == SIZE_MAX) return {};
    const auto& [misfit, text] = counts_[column].first_invalid[0];
    // Where the misfit's record began: its records read again from `from`, up
    // to it. Its origin is where `from` is in the whole document, so that the
    // lines skipped at the start (and a byte-order mark) are skipped only at
    // the document's start, not at the start of a piece of it.
    const std::string_view document = reader.document();
    csv::DocumentOrigin origin;
    origin.bytes = reader.byte_base() + from;
    CsvReader again(document.substr(from), origin, reader.dialect());
    CellArena arena;
    FieldBuffer fields;
    for (std::uint64_t r = record; r < misfit; ++r) {
        fields.clear();
        arena.reset();
        if (again.read_record(fields, arena) != ReadStatus::Record) break;
    }
    const std::size_t record_byte = from + again.position();
    const tavo::ValueType type = types_[column];
    std::string message = "CSV value error: record " + std::to_string(misfit) + " (line " +
                          std::to_string(reader.line_base() + csv::line_of(document, record_byte)) + ", field " +
                          std::to_string(fields_[column]) + ", byte " +
                          std::to_string(reader.byte_base() + record_byte) + "): " + python_repr(text) +
                          " is not a valid " + value_type_text(type) + " value for column " +
                          python_repr((*strict_)[column].name);
    return message;
}

tavo::Expected<std::uint64_t, std::string> ChunkWriter::write_slices(RowQueue* queue, CsvReader& reader,
                                                                     std::string_view region,
                                                                     std::size_t data_start,
                                                                     std::uint64_t chunk_size,
                                                                     tavo::TavoWriter& writer) {
    // Every field a column (the common case) looks up no field of a column.
    if (fields_.size() == read_width_) return write_chunks<true>(queue, reader, region, data_start, chunk_size, writer);
    return write_chunks<false>(queue, reader, region, data_start, chunk_size, writer);
}

template <bool kAllFields>
tavo::Expected<std::uint64_t, std::string> ChunkWriter::write_chunks(RowQueue* queue, CsvReader& reader,
                                                                     std::string_view region, std::size_t data_start,
                                                                     std::uint64_t chunk_size,
                                                                     tavo::TavoWriter& writer) {
    // The field column c is made of.
    const auto field = [this](std::size_t c) noexcept { return kAllFields ? c : fields_[c]; };
    const std::size_t width = types_.size();
    const std::size_t batch = batch_;
    // Rows read from this reader before the stream began, for the size guess.
    const std::uint64_t first_record = reader.records_read() - (queue != nullptr ? queue->size() : 0);
    for (ColumnBuilder& builder : builders_) builder.read_ahead_within(region);
    bool ended = queue != nullptr && queue->ended();
    std::uint64_t written = 0;
    counts_.clear();
    // The record number of the next queued row.
    std::uint64_t queue_record = first_record;

    // Each column has its builder, fed a batch of rows at a time: the reader
    // stores a batch's cells into a small buffer, and every column converts its
    // part right away, while the batch's text and views are still in cache.
    // String cells stay views until the chunk is written, so the arena of the
    // chunk's unescaped cells (and the queued rows) live until then. While the
    // queue holds more than a chunk, chunks are cut from it before anything
    // more is read.
    for (;;) {
        const std::size_t queued =
            queue != nullptr ? static_cast<std::size_t>(std::min<std::uint64_t>(queue->size(), chunk_size)) : 0;
        std::size_t expected = queued;
        if (queued < chunk_size && !ended) {
            // The guess from the rows read so far, or as many rows as the
            // builders can hold in no more memory than the rest of the
            // document takes, whichever is more: a first chunk then seldom
            // outgrows its storage (each column copied once more as it grows),
            // and no chunk reserves much beyond what its text could fill.
            const std::size_t left = region.size() - reader.position();
            const std::uint64_t more = std::max<std::uint64_t>(
                {std::uint64_t{batch}, left / row_bytes_,
                 expected_rows_left(reader.records_read() - first_record, reader.position() - data_start, left)});
            expected = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, queued + more));
        }
        reset_builders(expected);

        // The queued rows were read from data_start up to the reader's position.
        const bool queued_around = queued != 0 && read_around(reader, region, data_start);
        for (std::size_t first = 0; first < queued; first += batch) {
            const std::size_t m = std::min(batch, queued - first);
            for (std::size_t c = 0; c < width; ++c) {
                const CellColumn cells = queue->column(field(c), first, m);
                builders_[c].append(cells, queued_around);
                if (counting_ && !builders_[c].flags().empty()) [[unlikely]] {
                    count_flagged(c, cells, first, queue_record + first);
                }
            }
            if (strict_ != nullptr && !counts_.empty()) [[unlikely]] {
                if (std::string failed = misfit_error(reader, data_start, first_record); !failed.empty()) {
                    return tavo::unexpected(std::move(failed));
                }
            }
        }
        std::uint64_t rows = queued;

        while (rows < chunk_size && !ended) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(batch, chunk_size - rows));
            std::size_t delivered = 0;
            ReadStatus status;
            const std::size_t from = reader.position();
            const std::uint64_t record = reader.records_read();
            if (read_width_ == 0) {
                scratch_.clear();
                status = reader.read_rows(scratch_, arena_, 0, want, delivered);
            } else {
                status = reader.read_columns(batch_cells_.data(), batch, read_width_, arena_, want, delivered);
            }
            if (status == ReadStatus::Error && (strict_ == nullptr || delivered == 0)) {
                return tavo::unexpected(stage_error(kParsePrefix, reader.error_text()));
            }
            const bool around = read_around(reader, region, from);
            if (!compared_.empty()) [[unlikely]] {
                for (std::size_t c = 0; c < width; ++c) {
                    if (compared_[c] != 0) nulls_.blank(batch_cells_.data() + field(c) * batch, 1, delivered);
                }
            }
            for (std::size_t c = 0; c < width; ++c) {
                const CellColumn cells(batch_cells_.data() + field(c) * batch, delivered);
                builders_[c].append(cells, around);
                if (counting_ && !builders_[c].flags().empty()) [[unlikely]] {
                    count_flagged(c, cells, static_cast<std::size_t>(rows), record);
                }
            }
            if (strict_ != nullptr) [[unlikely]] {
                // A misfit before the record that cannot be read comes first.
                if (!counts_.empty()) {
                    if (std::string failed = misfit_error(reader, from, record); !failed.empty()) {
                        return tavo::unexpected(std::move(failed));
                    }
                }
                if (status == ReadStatus::Error)
                    return tavo::unexpected(stage_error(kParsePrefix, reader.error_text()));
            }
            rows += delivered;
            if (status == ReadStatus::End) ended = true;
        }
        if (rows == 0) break;

        (void)writer.write_section_id(tavo::SectionId::TableSlice);
        if (const tavo::WriteResult r =
                writer.write_count(width, tavo::TavoError(tavo::TavoError::Kind::TooManyColumns));
            !r) {
            return tavo::unexpected(stage_error(kWritePrefix, r.error().message()));
        }
        for (std::size_t c = 0; c < width; ++c) {
            const tavo::WriteResult r = builders_[c].write(writer, region);
            if (!r) return tavo::unexpected(stage_error(kWritePrefix, r.error().message()));
        }
        written += rows;
        // Every cell of the chunk is written: their storage can be reused.
        if (queue != nullptr) queue->pop(queued);
        queue_record += queued;
        arena_.reset();
        if (rows < chunk_size) break;
    }
    return written;
}

}  // namespace tavo::convert
