#pragma once
// The file converter: a CSV document of any size, read from a source as it
// arrives, converted on several threads and written in order to a sink, with
// memory that does not grow with the document. Its output is exactly what
// csv_to_tavo gives for the whole document, byte for byte, and so are its
// failures: both run the same driver (run_conversion: options, header, sample,
// inference, table head, slices, table end) and the same slice building, and
// the record scanner cuts the document only at the record boundaries that a
// reader of the whole would pass.
//
// The pipeline:
//   reader thread   runs the driver: reads the source into blocks, finds the
//                   header and the sample, writes the table head, cuts the rest into
//                   pieces of whole chunks (RecordScanner), each with its place
//                   in the document (DocumentOrigin);
//   scan helpers    (with four workers or more) scan spans of the blocks for
//                   record ends at once, which the reader follows in order;
//   worker threads  convert pieces into TableSlice sections (ChunkWriter), any
//                   piece on any worker;
//   writer thread   writes the sections in document order, then the table end.
// At most a fixed number of pieces is in flight at once: the reader waits for
// the writer. The first failure in document order is the one reported, even
// when a later piece failed first.
//
// A sample of every record (sample_rows kAllRows) from a source that can be
// read again is read twice: first by a converter of its own that only infers
// (its workers infer the pieces' types, which merge in any order, and it
// writes nothing), then again from the start, converted with those types.
// Where the first reading fails, it is as if it had not been: the
// conversion infers from its own sample, and so fails as one reading would.
// Where chunks are not long, the first reading cuts the document into the
// very pieces the conversion cuts it into (the same chunks, the same knobs),
// and keeps where they end: the conversion then cuts its pieces there without
// scanning the records again, unless a chunk of the first reading came near
// the format's limits (where the conversion's check of a long chunk might
// have cut or failed differently); then it scans them as a single reading
// does.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/convert/cell_counts.hpp"
#include "src/convert/conversion_options.hpp"
#include "src/convert/null_tokens.hpp"
#include "src/csv/csv_reader.hpp"
#include "src/csv/record_scanner.hpp"
#include "src/files/byte_sink.hpp"
#include "src/files/byte_source.hpp"
#include "src/text/infer.hpp"
#include "tavo/common/value_type.hpp"
#include "tavo/result.hpp"
#include "tavo/writer/byte_buffer.hpp"
#include "tavo/writer/tavo_writer.hpp"

namespace tavo::convert {
class ChunkWriter;
}

namespace tavo::files {

// The conversion's own options (checked as csv_to_tavo checks them; all of
// them streamed: a document in another encoding is transcoded as it is read),
// and the knobs of the pipeline, which change how it runs but never what it
// writes.
struct FileConversionOptions : tavo::convert::ConversionOptions {
    // Worker threads (at least 1).
    unsigned threads = 1;
    // Threads reading a source that can be read at any place (a regular file)
    // at once; 0: one per four workers, at most three. Other sources are read
    // by one.
    unsigned input_threads = 0;
    // Document bytes per piece, at least: pieces hold whole chunks, so a piece
    // is as large as its chunks make it. Tests make it tiny. Pieces in flight
    // are about twice the workers: at 1 MiB they (and their output) stay
    // within a large shared cache, so a worker reads its piece from there
    // (2 MiB measured 10-15% slower on 8 to 11 workers).
    std::size_t piece_bytes = std::size_t{1} << 20;
    // The largest single read from the source. Tests make it tiny.
    std::size_t read_bytes = std::size_t{512} << 10;
    // Threads helping the reader find where records end, in spans of
    // scan_span bytes (a multiple of 64) scanned at once; 0: one per four
    // workers, at most three (none below four workers). Tests make the spans
    // tiny, and set threads to scan with where there are few workers.
    unsigned scan_threads = 0;
    std::size_t scan_span = std::size_t{64} << 10;
    // The writer's limit on a string and on a slice's packed total: a chunk
    // (or the head) long enough to reach it is checked as it is read, and once
    // it can only fail, its bytes are let go and the rest is only checked for
    // the failure csv_to_tavo would report (RecordCheck). Tests make it small
    // to reach that path; the writer keeps its own limit.
    std::uint64_t cell_limit = tavo::kMaxCount;
};

struct ConversionFailure {
    enum class Kind : std::uint8_t {
        Conversion,   // a CSV or TAVO write error, or a bad argument: `message` as csv_to_tavo gives it
        Read,         // the source failed: `error_number`
        Write,        // the sink failed: `error_number`
        Cancelled,    // cancel() was called
        OutOfMemory,  // memory ran out
        Internal,     // a broken invariant: `message` says which
    };
    Kind kind = Kind::Internal;
    std::string message;
    int error_number = 0;
};

struct ConversionSummary {
    std::uint64_t bytes_read = 0;
    std::uint64_t bytes_written = 0;
    std::uint64_t rows = 0;
    // Every output column, and its cells stored as empty or invalid.
    tavo::convert::ConversionReport columns;
};

using ConversionOutcome = tavo::Expected<ConversionSummary, ConversionFailure>;

class FileConverter {
public:
    // The source and the sink must outlive the converter.
    FileConverter(ByteSource& source, ByteSink& sink, const FileConversionOptions& options);
    FileConverter(const FileConverter&) = delete;
    FileConverter& operator=(const FileConverter&) = delete;
    // Cancels a conversion still running and waits for its threads.
    ~FileConverter();

    // Starts the threads. May throw std::system_error or std::bad_alloc when
    // they cannot be had; what was started is stopped again.
    void start();
    // Waits at most `timeout` for the conversion to end; true once it has.
    bool wait_for(std::chrono::milliseconds timeout);
    // Asks every thread to stop soon; the outcome is then Cancelled, unless the
    // conversion had already ended.
    void cancel() noexcept;
    // Waits for the end and for every thread, and gives the outcome.
    ConversionOutcome finish();

    // Bytes of the document whose slices are written (of a document read
    // twice, half of those of each reading), and read so far.
    std::uint64_t bytes_done() const noexcept {
        const std::uint64_t done = bytes_done_.load(std::memory_order_relaxed);
        if (!two_readings_.load(std::memory_order_relaxed)) return done;
        return first_reading_done_.load(std::memory_order_relaxed) / 2 + done / 2;
    }
    std::uint64_t bytes_read() const noexcept { return bytes_read_.load(std::memory_order_relaxed); }

private:
    // What the pipeline makes of the pieces: their sections, or only the
    // types of their cells (the first reading of a document read twice).
    enum class Mode : std::uint8_t { Convert, Infer };
    FileConverter(ByteSource& source, ByteSink& sink, const FileConversionOptions& options, Mode mode);

    // A block of document bytes, as read.
    struct Block {
        std::unique_ptr<char, void (*)(void*)> data{nullptr, std::free};
        std::size_t capacity = 0;
    };
    // A piece: whole records of the document, `rows` of them, in a block it
    // may share with other pieces.
    struct Piece {
        std::uint64_t sequence = 0;
        std::shared_ptr<Block> block;
        std::size_t begin = 0;
        std::size_t end = 0;
        tavo::csv::DocumentOrigin origin;
        std::uint64_t rows = 0;
    };
    // Bytes read from the source: block[begin, end), or the end of the input
    // (no block), or a failure.
    struct InputBlock {
        std::shared_ptr<Block> block;
        std::size_t begin = 0;
        std::size_t end = 0;
        bool last = false;  // the input ends with it
        std::optional<ConversionFailure> failure;
    };
    // The bytes of one piece's sections (or the head), or why there are none.
    struct Output {
        tavo::ByteBuffer bytes;
        std::optional<ConversionFailure> failure;
        std::uint64_t document_end = 0;
        std::uint64_t rows = 0;
        std::vector<tavo::convert::CellCounts> cells;  // none: no cell empty or invalid
    };

    // A piece as the first reading of a document read twice cut it: the
    // conversion cuts the same one.
    struct PlannedPiece {
        tavo::csv::DocumentOrigin origin;
        std::uint64_t end = 0;  // where it ends in the document
        std::uint64_t rows = 0;
    };
    // The pieces of a first reading, in order, and where the document ends
    // (the empty lines after its last record included).
    struct Plan {
        std::vector<PlannedPiece> pieces;
        std::uint64_t end = 0;
    };

    // Spans of a block scanned at once for where records end: each from the
    // state it begins in if it begins outside a quoted section (and again
    // from the state it does begin in, where that turns out to differ). The
    // reader posts them and scans some itself; the scan helpers scan the
    // others.
    struct SpanScan {
        std::uint64_t records = 0;
        tavo::csv::RecordScanner::Carry start;
        tavo::csv::RecordScanner::Carry end;
        bool whole = false;  // the scan reached the span's end exactly
    };
    struct ScanJob {
        const char* data = nullptr;
        std::size_t from = 0;  // where the first span begins
        // The state there, as the reader's scanner has it (the byte before
        // `from` may be no byte of the document: a block's unused front).
        tavo::csv::RecordScanner::Carry first;
        std::size_t span = 0;
        std::size_t spans = 0;
        std::vector<SpanScan> results;  // one per span
        std::atomic<std::size_t> next{0};
        std::size_t done = 0;     // spans scanned (under mutex_)
        std::size_t helpers = 0;  // helpers scanning its spans (under mutex_)
    };
    // Scans spans of the job until none is left; scans its k-th span from
    // `start` (its line breaks not counted) into `result`.
    void scan_spans(ScanJob& job) noexcept;
    void scan_span(const ScanJob& job, std::size_t k, const tavo::csv::RecordScanner::Carry& start,
                   SpanScan& result) const noexcept;
    void run_scan_helper() noexcept;

    // The driver's two sides on the reader thread: the document as the
    // source delivers it, cut into pieces by the record scanner; and the
    // pieces handed to the workers, the head and the failures to the writer.
    class SourceInput;
    class PieceOutput;

    // Waits for the next block the input threads read, in order; false once
    // stopping.
    bool next_input(InputBlock& next);
    void run_reader() noexcept;
    // Fills blocks from the source, from `origin` in the document on: with
    // `positional`, each thread the blocks it claims, at their place.
    void run_input(bool positional, std::uint64_t origin) noexcept;
    std::shared_ptr<Block> share(Block block);
    void run_worker() noexcept;
    void run_writer() noexcept;
    Output convert_piece(const Piece& piece, std::unique_ptr<tavo::convert::ChunkWriter>& slices);
    // Mode::Infer: the piece's cells given to `types` (made on the first
    // piece); nothing is written.
    struct InferScratch;
    Output infer_piece(const Piece& piece, std::unique_ptr<InferScratch>& scratch);
    // The types of every record, from a first reading of the whole source
    // (Mode::Infer), into inferred_; then the source is read again from its
    // start. Nothing inferred where that reading fails. False once stopping,
    // or with a failure posted.
    bool infer_every_record();

    Block take_block(std::size_t at_least);
    void give_back(Block block);
    // Gives `block` room for `capacity` bytes, its bytes kept in place.
    static void grow(Block& block, std::size_t capacity);
    tavo::ByteBuffer take_output();
    // Publishes an output under `sequence`, for the writer.
    void post(std::uint64_t sequence, Output output);
    // Publishes a failure found by the reader, after every piece it sent.
    void post_failure(ConversionFailure failure);
    // Waits until one more piece may be in flight; false once stopping.
    bool wait_for_room();
    void dispatch(Piece piece);
    void fail(ConversionFailure failure);
    void stop() noexcept;

    const FileConversionOptions options_;
    const Mode mode_;
    // The CSV rules of the options (its comment prefix views options_'s).
    const tavo::csv::Dialect dialect_;
    // Where the options name another encoding: the source read through it.
    std::unique_ptr<ByteSource> transcoded_;
    ByteSource& raw_;  // the source as given
    ByteSource& source_;
    ByteSink& sink_;
    const std::size_t headroom_;
    const std::size_t block_capacity_;
    // Blocks each input thread may have read ahead of the scan.
    static constexpr std::size_t kReadAhead = 2;
    const std::uint64_t max_in_flight_;

    std::vector<tavo::ValueType> types_;  // set by the reader before the first piece
    tavo::convert::ColumnPick pick_;      // (likewise) the fields the columns are made of
    std::vector<tavo::ValueType> field_types_;  // (likewise) each field's column type, Bool for one left out
    const tavo::convert::NullTokens nulls_;     // the options' null_values
    // The types of the columns kept, from every record, where a first reading
    // found them: the conversion then reads no sample.
    std::optional<tavo::text::ColumnTypes> inferred_;
    // Mode::Infer: the pieces sent, while plan_kept_. The conversion: the
    // pieces to cut, where a first reading kept them (its reader thread's
    // alone).
    Plan plan_;
    bool plan_kept_ = true;
    std::optional<Plan> planned_;

    std::mutex mutex_;
    std::condition_variable work_ready_;    // pieces_ or stopping
    std::condition_variable output_ready_;  // outputs_, the end of the pieces, or stopping
    std::condition_variable room_;          // fewer in flight, or stopping
    std::condition_variable done_;          // finished_
    std::condition_variable input_ready_;   // input_blocks_, or stopping
    std::condition_variable input_room_;    // fewer input blocks, or stopping
    std::map<std::uint64_t, InputBlock> input_blocks_;  // by their order in the input
    std::uint64_t input_claimed_ = 0;                   // blocks claimed by input threads
    std::uint64_t input_taken_ = 0;                     // blocks taken by the scan
    std::uint64_t input_last_ = UINT64_MAX;             // the block the input ends with, once read
    std::uint64_t input_ahead_ = kReadAhead;            // blocks claimed and not yet taken, at most
    std::deque<Piece> pieces_;
    std::map<std::uint64_t, Output> outputs_;
    std::vector<Block> free_blocks_;
    std::vector<tavo::ByteBuffer> free_outputs_;
    std::uint64_t sent_ = 0;                  // sequence numbers handed out
    std::uint64_t written_ = 0;               // outputs written
    std::uint64_t total_ = UINT64_MAX;        // all the outputs there are, once known
    std::optional<ConversionFailure> failure_;
    ConversionSummary summary_;
    // Mode::Infer: the workers' types, merged as each ends.
    std::optional<tavo::text::ColumnTypes> merged_;
    // The converter of the first reading while it runs (stopped with this one).
    FileConverter* first_reading_ = nullptr;
    bool finished_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> bytes_done_{0};
    std::atomic<std::uint64_t> bytes_read_{0};
    // Where the writer counts bytes_done (a first reading counts into its
    // converter's first_reading_done_).
    std::atomic<std::uint64_t>* done_counter_ = &bytes_done_;
    std::atomic<bool> two_readings_{false};
    std::atomic<std::uint64_t> first_reading_done_{0};

    // The job of the scan helpers (scan_ready_: one is posted, or stopping;
    // scan_done_: its spans are scanned).
    std::condition_variable scan_ready_;
    std::condition_variable scan_done_;
    ScanJob* scan_job_ = nullptr;
    std::uint64_t scan_jobs_ = 0;  // jobs posted

    std::thread reader_;
    std::vector<std::thread> inputs_;
    std::vector<std::thread> scan_helpers_;
    std::thread writer_;
    std::vector<std::thread> workers_;
    bool started_ = false;
};

// Runs a whole conversion on the calling thread's behalf: start, wait, finish.
ConversionOutcome convert_stream(ByteSource& source, ByteSink& sink, const FileConversionOptions& options);

}  // namespace tavo::files
