#include "src/lib/convert.hpp"

#include <algorithm>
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

// The rows held between reading and writing, row-major in one reused vector of
// cell views: row r, column c is cells[(head + r) * width + c]. Cells point into
// the document, or into the arena for the few that had to be unescaped.
class RowQueue {
public:
    RowQueue(CsvReader& reader, std::size_t width) : reader_(reader), width_(width) {}

    std::size_t size() const noexcept { return count_; }
    // Column c of the first `n` queued rows.
    CellColumn column(std::size_t c, std::size_t n) const noexcept {
        // With no rows the storage may be empty, and offsetting its null data
        // pointer would be undefined behaviour.
        if (n == 0) return CellColumn();
        return CellColumn(cells_.data() + head_ * width_ + c, width_, n);
    }

    // Reads one record onto the back of the queue, normalised to `width` cells:
    // missing fields become empty cells, extra fields are dropped.
    ReadStatus read_row() {
        if (ended_) return ReadStatus::End;
        const std::size_t base = cells_.size();
        const ReadStatus status = reader_.read_record(cells_, arena_);
        if (status != ReadStatus::Record) {
            cells_.shrink_to(base);
            if (status == ReadStatus::End) ended_ = true;
            return status;
        }
        // Missing fields become empty cells (a real, non-null empty text).
        if (cells_.size() > base + width_) {
            cells_.shrink_to(base + width_);
        } else {
            cells_.resize(base + width_, std::string_view("", 0));
        }
        ++count_;
        return status;
    }

    // Copies the first `n` rows into `out` column by column (column c at
    // out[c * n]), so that building a column reads its cells contiguously
    // instead of one cache line per row. Tiled by groups of columns: every
    // source line is read once and the writes go to a few streams at a time.
    void transpose_front(std::size_t n, FieldBuffer& out) const {
        out.clear();
        if (n == 0 || width_ == 0) return;
        out.reserve(n * width_);
        std::string_view* dst = out.data();
        const std::string_view* src = cells_.data() + head_ * width_;
        constexpr std::size_t kTile = 32;
        for (std::size_t c0 = 0; c0 < width_; c0 += kTile) {
            const std::size_t c1 = std::min(width_, c0 + kTile);
            for (std::size_t r = 0; r < n; ++r) {
                const std::string_view* row = src + r * width_;
                for (std::size_t c = c0; c < c1; ++c) dst[c * n + r] = row[c];
            }
        }
        out.commit(dst + n * width_);
    }

    // Drops the first `n` rows.
    void pop(std::size_t n) noexcept {
        head_ += n;
        count_ -= n;
    }

    // Before refilling: moves the remaining rows to the front of the storage, and
    // forgets the arena's cells once no queued row can refer to them. Only fewer
    // rows than one chunk are ever moved.
    void compact() noexcept {
        if (head_ != 0) {
            std::copy(cells_.data() + head_ * width_, cells_.data() + (head_ + count_) * width_,
                      cells_.data());
            cells_.shrink_to(count_ * width_);
            head_ = 0;
        }
        if (count_ == 0) {
            cells_.clear();
            arena_.reset();
        }
    }

    const std::string& error_text() const noexcept { return reader_.error_text(); }

private:
    CsvReader& reader_;
    std::size_t width_;
    FieldBuffer cells_;
    CellArena arena_;
    std::size_t head_ = 0;   // first queued row
    std::size_t count_ = 0;  // queued rows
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
                                     std::uint64_t sample_rows) {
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
    for (std::uint64_t i = 0; i < sample_rows; ++i) {
        const ReadStatus status = queue.read_row();
        if (status == ReadStatus::End) break;
        if (status == ReadStatus::Error) return fail(kParsePrefix, queue.error_text());
    }

    std::vector<tavo::ValueType> types(width);
    for (std::size_t c = 0; c < width; ++c) types[c] = infer_type(queue.column(c, queue.size()));

    // Sections go straight into the output: on any failure the whole buffer is
    // dropped, so no partly written group can reach the caller. The file is
    // rarely much larger than its CSV text; reserving that much up front saves
    // the copies of repeated growth (untouched pages cost no memory).
    tavo::ByteBuffer out;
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

    FieldBuffer by_column;  // the chunk's cells, column-major, reused
    // Stream the rows, sampled rows first, chunk_size at a time. While the sample
    // is larger than a chunk, chunks are cut from it before anything more is read.
    for (;;) {
        if (queue.size() < chunk_size) {
            queue.compact();
            while (queue.size() < chunk_size) {
                const ReadStatus status = queue.read_row();
                if (status == ReadStatus::End) break;
                if (status == ReadStatus::Error) return fail(kParsePrefix, queue.error_text());
            }
        }
        if (queue.size() == 0) break;
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(queue.size(), chunk_size));

        {
            tavo::TableSlice slice;
            slice.columns.reserve(width);
            queue.transpose_front(n, by_column);
            for (std::size_t c = 0; c < width; ++c) {
                slice.columns.push_back(build_column_slice(CellColumn(by_column.data() + c * n, n), types[c]));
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
