// convert_csv_to_tavo: csv_to_tavo's conversion of a document in memory, the driver over one inline piece.
#include "src/convert/convert.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/convert/chunk_writer.hpp"
#include "src/convert/driver.hpp"
#include "src/convert/row_queue.hpp"
#include "src/convert/table_head.hpp"
#include "src/csv/csv_reader.hpp"
#include "tavo/writer/tavo_writer.hpp"

namespace tavo::convert {

namespace {

// The rest of the document after its header, the sample still queued in front.
struct DocumentPiece {
    RowQueue& sample;
    CsvReader& reader;
    std::string_view document;
    std::size_t data_start;
};

// The whole document, in memory: one reader from the header to the end, the
// sample kept queued for the first chunks.
class DocumentInput {
public:
    DocumentInput(std::string_view document, const csv::Dialect& dialect, const NullTokens& nulls, bool has_header)
        : document_(document), dialect_(dialect), nulls_(nulls), has_header_(has_header) {
        reader_.emplace(document_, dialect_);
    }

    template <class Output>
    CsvReader* open_head(Output&) {
        return &*reader_;
    }
    template <class Output>
    CsvReader* reopen_head(Output&) {
        reader_.emplace(document_, dialect_);
        return &*reader_;
    }

    template <class Output>
    bool read_sample(CsvReader& head, std::uint64_t rows, text::ColumnTypes& types, const ColumnPick& pick,
                     Output& output) {
        data_start_ = head.position();
        // The scratch memory of this one conversion in huge pages once large.
        if (rows == kAllRows) return read_every_row(head, types, pick, output);
        sample_.emplace(head, pick.width, ScratchPages::Huge);
        types.read_ahead_within(document_);
        if (auto taken = take_sample(*sample_, rows, types, &nulls_, &pick.fields); !taken) {
            output.fail(std::move(taken).error());
            return false;
        }
        return true;
    }

    template <class Output>
    bool cut_pieces(Output& output) {
        return output.convert(DocumentPiece{*sample_, *reader_, document_, data_start_});
    }

private:
    // Rows per batch of a sample of every row.
    static constexpr std::uint64_t kBatchRows = 4096;

    // Every data record is the sample: given to `types` a batch at a time
    // (the cells of the whole document are never held at once), the same
    // records in the same order, so the same types and the same first
    // failure. The rows are then read again from the first after the header
    // (read again too), none of them queued.
    template <class Output>
    bool read_every_row(CsvReader& head, text::ColumnTypes& types, const ColumnPick& pick, Output& output) {
        {
            RowQueue batch(head, pick.width, ScratchPages::Huge);
            types.read_ahead_within(document_);
            while (!batch.ended()) {
                batch.pop(batch.size());
                if (auto taken = take_sample(batch, kBatchRows, types, &nulls_, &pick.fields); !taken) {
                    output.fail(std::move(taken).error());
                    return false;
                }
            }
        }
        reader_.emplace(document_, dialect_);
        if (has_header_ && !read_header(*reader_, true)) {
            output.fail("CSV header error: the header read differently again");  // (never: the same bytes)
            return false;
        }
        sample_.emplace(*reader_, pick.width, ScratchPages::Huge);
        return true;
    }

    std::string_view document_;
    csv::Dialect dialect_;
    const NullTokens& nulls_;
    bool has_header_;
    std::optional<CsvReader> reader_;
    std::optional<RowQueue> sample_;
    std::size_t data_start_ = 0;
};

// Sections go straight into the output: on any failure the whole buffer is
// dropped, so no partly written group can reach the caller.
class InlineOutput {
public:
    InlineOutput(std::string_view document, std::uint64_t chunk_size, tavo::ByteBuffer out, ConversionReport* report,
                 const NullTokens& nulls, bool strict)
        : document_(document),
          chunk_size_(chunk_size),
          out_(std::move(out)),
          report_(report),
          nulls_(nulls),
          strict_(strict) {}

    tavo::ByteBuffer& head_buffer() {
        // The file is rarely much larger than its CSV text; reserving that
        // much up front saves the copies of repeated growth (untouched pages
        // cost no memory).
        out_.clear();
        out_.reserve_extra(document_.size() + document_.size() / 4 + 256);
        return out_;
    }
    bool head_written(const std::vector<tavo::ValueType>& types, const ColumnPick& pick) {
        types_ = &types;
        pick_ = &pick;
        return true;
    }
    bool convert(const DocumentPiece& piece) {
        ChunkWriter slices(*types_, ScratchPages::Huge, nulls_, pick_);
        if (report_ != nullptr) slices.count_cells();
        if (strict_) slices.fail_on_misfit(*report_);
        auto written =
            slices.write_slices(&piece.sample, piece.reader, piece.document, piece.data_start, chunk_size_, writer_);
        if (!written) {
            fail(std::move(written).error());
            return false;
        }
        if (report_ != nullptr) merge_counts(*report_, slices.counts());
        return true;
    }
    void finish() {
        write_table_end(writer_);
        result_.emplace(std::move(out_));
    }
    void fail(std::string message) { result_.emplace(tavo::unexpected(std::move(message))); }

    ConversionResult result() && { return std::move(*result_); }

private:
    std::string_view document_;
    std::uint64_t chunk_size_;
    tavo::ByteBuffer out_;
    tavo::TavoWriter writer_{out_};
    ConversionReport* report_;
    const NullTokens& nulls_;
    bool strict_;
    const std::vector<tavo::ValueType>* types_ = nullptr;
    const ColumnPick* pick_ = nullptr;
    std::optional<ConversionResult> result_;
};

}  // namespace

ConversionResult convert_csv_to_tavo(std::string_view document, const ConversionOptions& options, tavo::ByteBuffer out,
                                     ConversionReport* report) {
    // Text in another encoding is transcoded as it is read, which the file
    // pipeline does (files::convert_document); this reads UTF-8 in place.
    if (auto checked = check_options(options); checked && options.encoding_kind() != encoding::Encoding::Utf8) {
        return tavo::unexpected(std::string("encoding: only \"utf8\" text is read in place"));
    }
    const NullTokens nulls(options.null_values);
    DocumentInput input(document, options.dialect(), nulls, options.has_header);
    // A strict conversion names the column of a misfit from the report.
    ConversionReport own;
    if (report == nullptr && options.strict) report = &own;
    InlineOutput output(document, options.chunk_size, std::move(out), report, nulls, options.strict);
    run_conversion(options, input, output, report);
    return std::move(output).result();
}

}  // namespace tavo::convert
