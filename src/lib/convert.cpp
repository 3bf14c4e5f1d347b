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

// The rows held between reading and writing, column-major: column c of queued
// row r is cells_[c * capacity_ + head_ + r], so building a column reads its
// cells contiguously instead of one cache line per row. Cells point into the
// document, or into the arena for the few that had to be unescaped.
//
// The reader stores each field straight into its column; the storage is kept
// from chunk to chunk, so the steady state allocates nothing.
class RowQueue {
public:
    RowQueue(CsvReader& reader, std::size_t width) : reader_(reader), width_(width) {}
    RowQueue(const RowQueue&) = delete;
    RowQueue& operator=(const RowQueue&) = delete;
    ~RowQueue() { std::free(static_cast<void*>(cells_)); }

    std::size_t size() const noexcept { return count_; }
    // Column c of the first `n` queued rows.
    CellColumn column(std::size_t c, std::size_t n) const noexcept {
        if (n == 0) return CellColumn();
        return CellColumn(cells_ + c * capacity_ + head_, n);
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
    for (;;) {
        if (queue.size() < chunk_size && queue.fill(chunk_size - queue.size()) == ReadStatus::Error) {
            return fail(kParsePrefix, queue.error_text());
        }
        if (queue.size() == 0) break;
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(queue.size(), chunk_size));

        {
            tavo::TableSlice slice;
            slice.columns.reserve(width);
            for (std::size_t c = 0; c < width; ++c) {
                slice.columns.push_back(build_column_slice(queue.column(c, n), types[c]));
            }
            (void)writer.write_section_id(tavo::SectionId::TableSlice);
            const tavo::WriteResult written = writer.write_table_slice(slice);
            if (!written) return fail(kWritePrefix, written.error().message());
        }
        queue.pop(n);
        if (n < chunk_size) break;
    }

    (void)writer.write_section_id(tavo::SectionId::TableEnd);
    return ConversionResult(std::move(out));
}

}  // namespace csvtavo
