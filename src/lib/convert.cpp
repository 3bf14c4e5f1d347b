#include "src/lib/convert.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "src/lib/cell_arena.hpp"
#include "src/lib/cell_column.hpp"
#include "src/lib/column_builder.hpp"
#include "src/lib/csv_reader.hpp"
#include "src/lib/field_buffer.hpp"
#include "src/lib/infer.hpp"
#include "tavo/metadata.hpp"
#include "tavo/object.hpp"
#include "tavo/slice.hpp"
#include "tavo/writer/tavo_writer.hpp"

namespace csvtavo {

namespace {

constexpr const char* kHeaderPrefix = "CSV header error: ";
constexpr const char* kParsePrefix = "CSV parse error: ";
constexpr const char* kWritePrefix = "TAVO write error: ";

ConversionResult fail(const char* prefix, const std::string& text) {
    std::string message = prefix;
    message += text;
    return tavo::unexpected(std::move(message));
}

// The sampled rows, held column-major from when they are read (types are
// inferred from them) until they are written: column c of queued row r is
// cells_[c * capacity_ + head_ + r], so inference reads a column's cells
// contiguously. Cells point into the document, or into the arena for the few
// that had to be unescaped.
class RowQueue {
public:
    RowQueue(CsvReader& reader, std::size_t width) : reader_(reader), width_(width) {}
    RowQueue(const RowQueue&) = delete;
    RowQueue& operator=(const RowQueue&) = delete;
    ~RowQueue() { std::free(static_cast<void*>(cells_)); }

    std::size_t size() const noexcept { return count_; }
    // Column c of the first `n` queued rows.
    CellColumn column(std::size_t c, std::size_t n) const noexcept { return column(c, 0, n); }
    // Column c of `n` queued rows from row `first`.
    CellColumn column(std::size_t c, std::size_t first, std::size_t n) const noexcept {
        if (n == 0) return CellColumn();
        return CellColumn(cells_ + c * capacity_ + head_ + first, n);
    }

    // Reads up to `n` more records onto the back of the queue, each normalised to
    // `width` cells: missing fields become empty cells, extra fields are dropped.
    ReadStatus fill(std::uint64_t n) {
        if (ended_) return ReadStatus::End;
        const std::uint64_t target = count_ + n;
        while (n > 0) {
            ReadStatus status;
            std::size_t delivered = 0;
            if (width_ == 0) {
                // No columns (only when there is no header, so no rows either).
                scratch_.clear();
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, 1024));
                status = reader_.read_rows(scratch_, arena_, 0, want, delivered);
            } else {
                if (head_ + count_ == capacity_) make_room(target);
                const std::size_t room = capacity_ - head_ - count_;
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
                status = reader_.read_columns(cells_ + head_ + count_, capacity_, width_, arena_, want,
                                              delivered);
            }
            if (status == ReadStatus::Error) return status;
            count_ += delivered;
            n -= delivered;
            if (status == ReadStatus::End) {
                ended_ = true;
                return status;
            }
        }
        return ReadStatus::Record;
    }

    // Drops the first `n` rows. Once none is left, no cell can refer to the
    // arena any more and its storage is reused from the start.
    void pop(std::size_t n) noexcept {
        head_ += n;
        count_ -= n;
        if (count_ == 0) {
            head_ = 0;
            arena_.reset();
        }
    }

    const std::string& error_text() const noexcept { return reader_.error_text(); }
    // Whether the document ended while filling the queue.
    bool ended() const noexcept { return ended_; }

private:
    // Room for more rows behind the queued ones: moves the queued rows to the
    // front of each column, into larger storage when they fill it (at most
    // `target` rows are asked for in this fill, so the storage grows
    // geometrically without overshooting that by much).
    void make_room(std::uint64_t target) {
        if (head_ != 0) {
            for (std::size_t c = 0; c < width_; ++c) {
                std::string_view* column = cells_ + c * capacity_;
                std::memmove(static_cast<void*>(column), column + head_, count_ * sizeof(std::string_view));
            }
            head_ = 0;
            return;
        }
        std::size_t next = static_cast<std::size_t>(std::min<std::uint64_t>(
            std::max<std::uint64_t>(capacity_ * std::uint64_t{2}, 64), target));
        if (next <= count_) next = count_ + 1;
        if (next > SIZE_MAX / sizeof(std::string_view) / width_) throw std::bad_alloc();
        auto* grown = static_cast<std::string_view*>(std::malloc(next * width_ * sizeof(std::string_view)));
        if (grown == nullptr) throw std::bad_alloc();
        if (count_ != 0) {
            for (std::size_t c = 0; c < width_; ++c) {
                std::memcpy(static_cast<void*>(grown + c * next), cells_ + c * capacity_ + head_,
                            count_ * sizeof(std::string_view));
            }
        }
        std::free(static_cast<void*>(cells_));
        cells_ = grown;
        capacity_ = next;
        head_ = 0;
    }

    CsvReader& reader_;
    std::size_t width_;
    FieldBuffer scratch_;  // rows of a table without columns
    CellArena arena_;
    std::string_view* cells_ = nullptr;
    std::size_t capacity_ = 0;  // rows per column in cells_
    std::size_t head_ = 0;      // first queued row
    std::size_t count_ = 0;     // queued rows
    bool ended_ = false;
};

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
std::uint64_t expected_rows_left(const CsvReader& reader, std::size_t document_size,
                                 std::size_t data_start) noexcept {
    if (reader.records_read() <= 1) return 0;
    const std::uint64_t rows = reader.records_read() - 1;  // the header is record 0
    const std::size_t read = reader.position() - data_start;
    if (read == 0) return 0;
    const double left = static_cast<double>(document_size - reader.position()) / static_cast<double>(read) *
                        static_cast<double>(rows) * 1.125;
    return std::min(static_cast<std::uint64_t>(std::min(left, 1e18)), rows * 4);
}

tavo::TableMetadata make_table_metadata(const FieldBuffer& names,
                                        const std::vector<tavo::ValueType>& types) {
    tavo::TableMetadata table;
    table.metadata.push_back(tavo::Metadata{
        "TableColumns", tavo::Object::make<tavo::ObjectKind::Int>(static_cast<std::int32_t>(names.size())),
        std::nullopt});
    table.columns.reserve(names.size());
    for (std::size_t c = 0; c < names.size(); ++c) {
        table.columns.push_back(tavo::ColumnMetadata{std::string(names[c]), types[c], {}});
    }
    return table;
}

}  // namespace

ConversionResult convert_csv_to_tavo(std::string_view document, std::uint64_t chunk_size,
                                     std::uint64_t sample_rows, tavo::ByteBuffer out) {
    // The chunk loop needs at least one row per chunk to make progress.
    if (chunk_size == 0) return tavo::unexpected(std::string("chunk_size must be at least 1"));

    CsvReader reader(document);

    // Header: its fields name the columns. No record at all gives no columns.
    CellArena header_arena;
    FieldBuffer names;
    if (reader.read_record(names, header_arena) == ReadStatus::Error) {
        return fail(kHeaderPrefix, reader.error_text());
    }
    const std::size_t width = names.size();
    const std::size_t data_start = reader.position();

    // Sample: up to sample_rows rows, which stay queued for writing.
    RowQueue queue(reader, width);
    if (sample_rows != 0 && queue.fill(sample_rows) == ReadStatus::Error) {
        return fail(kParsePrefix, queue.error_text());
    }

    std::vector<tavo::ValueType> types(width);
    for (std::size_t c = 0; c < width; ++c) types[c] = infer_type(queue.column(c, queue.size()));

    // Sections go straight into the output: on any failure the whole buffer is
    // dropped, so no partly written group can reach the caller. The file is
    // rarely much larger than its CSV text; reserving that much up front saves
    // the copies of repeated growth (untouched pages cost no memory).
    out.clear();
    out.reserve_extra(document.size() + document.size() / 4 + 256);
    tavo::TavoWriter writer(out);

    {
        const tavo::TableMetadata table = make_table_metadata(names, types);
        (void)writer.write_section_id(tavo::SectionId::FileHeader);
        (void)writer.write_file_header(tavo::FileHeader{1, 0});
        (void)writer.write_section_id(tavo::SectionId::TableMetadata);
        const tavo::WriteResult written = writer.write_table_metadata(table);
        if (!written) return fail(kWritePrefix, written.error().message());
    }

    // Stream the rows, sampled rows first, chunk_size at a time. While the sample
    // is larger than a chunk, chunks are cut from it before anything more is read.
    //
    // Each column has its builder, fed a batch of rows at a time: the reader
    // stores a batch's cells into a small buffer, and every column converts its
    // part right away, while the batch's text and views are still in cache.
    // String cells stay views until the chunk is written, so the arena of the
    // chunk's unescaped cells (and the queued rows) live until then. The
    // builders keep their storage from chunk to chunk.
    const std::size_t batch = batch_rows(width);
    std::vector<std::string_view> batch_cells(width * batch);
    CellArena chunk_arena;
    FieldBuffer scratch;  // rows of a table without columns
    bool ended = queue.ended();
    std::vector<ColumnBuilder> builders;
    builders.reserve(width);
    for (std::size_t c = 0; c < width; ++c) {
        builders.emplace_back(types[c], 0);
        builders.back().read_ahead_within(document);
    }
    for (;;) {
        const std::size_t queued = static_cast<std::size_t>(std::min<std::uint64_t>(queue.size(), chunk_size));
        std::size_t expected = queued;
        if (queued < chunk_size && !ended) {
            const std::uint64_t more =
                std::max<std::uint64_t>(batch, expected_rows_left(reader, document.size(), data_start));
            expected = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, queued + more));
        }
        for (std::size_t c = 0; c < width; ++c) builders[c].reset(types[c], expected);

        for (std::size_t first = 0; first < queued; first += batch) {
            const std::size_t m = std::min(batch, queued - first);
            for (std::size_t c = 0; c < width; ++c) builders[c].append(queue.column(c, first, m));
        }
        std::uint64_t rows = queued;

        while (rows < chunk_size && !ended) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(batch, chunk_size - rows));
            std::size_t delivered = 0;
            ReadStatus status;
            if (width == 0) {
                scratch.clear();
                status = reader.read_rows(scratch, chunk_arena, 0, want, delivered);
            } else {
                status = reader.read_columns(batch_cells.data(), batch, width, chunk_arena, want, delivered);
            }
            if (status == ReadStatus::Error) return fail(kParsePrefix, reader.error_text());
            for (std::size_t c = 0; c < width; ++c) {
                builders[c].append(CellColumn(batch_cells.data() + c * batch, delivered));
            }
            rows += delivered;
            if (status == ReadStatus::End) ended = true;
        }
        if (rows == 0) break;

        (void)writer.write_section_id(tavo::SectionId::TableSlice);
        if (const tavo::WriteResult r = writer.write_count(width, tavo::TavoError(tavo::TavoError::Kind::TooManyColumns));
            !r) {
            return fail(kWritePrefix, r.error().message());
        }
        for (std::size_t c = 0; c < width; ++c) {
            const tavo::WriteResult written = builders[c].write(writer, document);
            if (!written) return fail(kWritePrefix, written.error().message());
        }
        // Every cell of the chunk is written: their storage can be reused.
        queue.pop(queued);
        chunk_arena.reset();
        if (rows < chunk_size) break;
    }

    (void)writer.write_section_id(tavo::SectionId::TableEnd);
    return ConversionResult(std::move(out));
}

}  // namespace csvtavo
