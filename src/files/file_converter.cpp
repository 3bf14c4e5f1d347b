// FileConverter: the threaded pipeline from a byte source to a byte sink (reading, workers, ordered writing).
#include "src/files/file_converter.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include "src/convert/chunk_writer.hpp"
#include "src/convert/driver.hpp"
#include "src/convert/row_queue.hpp"
#include "src/convert/table_head.hpp"
#include "src/csv/record_scanner.hpp"
#include "src/files/discard_sink.hpp"
#include "src/files/record_check.hpp"
#include "src/files/transcoding_source.hpp"
#include "src/text/infer.hpp"
#include "tavo/writer/tavo_writer.hpp"

namespace tavo::files {

namespace {

using Kind = ConversionFailure::Kind;

// A piece's tail from which a block that grows grows by doubling.
constexpr std::size_t kLongTail = std::size_t{64} << 20;

ConversionFailure conversion_failure(std::string message) {
    return ConversionFailure{Kind::Conversion, std::move(message), 0};
}

ConversionFailure internal_failure(std::string message) {
    return ConversionFailure{Kind::Internal, std::move(message), 0};
}

// What an exception that escaped a thread's work means for the outcome.
ConversionFailure failure_of_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return ConversionFailure{Kind::OutOfMemory, {}, 0};
    } catch (const std::exception& fault) {
        try {
            return internal_failure(fault.what());
        } catch (...) {
            return ConversionFailure{Kind::OutOfMemory, {}, 0};
        }
    } catch (...) {
        return ConversionFailure{Kind::Internal, {}, 0};
    }
}

// Whether `bytes` of `records` records (the last one perhaps unfinished) can
// make the writer refuse them: a slice's packed total takes at most five
// length bytes per cell and the cells' bytes, a header's fields at most its
// bytes plus one.
bool may_outgrow(std::uint64_t bytes, std::uint64_t records, std::uint64_t limit) noexcept {
    if (bytes >= limit) return true;
    return records > (limit - bytes) / 5;
}

// Where the check of a head or a chunk long enough to outgrow the format
// stands: undecided, found to fit, or failed (its failure posted) or stopped.
enum class Verdict : std::uint8_t { Open, Fits, Failed };

// The source as the conversion reads it: transcoded to UTF-8 where the
// options name another encoding (which they may only once checked).
std::unique_ptr<ByteSource> transcoding_for(ByteSource& source, const tavo::convert::ConversionOptions& options) {
    if (!tavo::convert::check_options(options) || options.encoding_kind() == encoding::Encoding::Utf8) return nullptr;
    return std::make_unique<TranscodingSource>(source, options.encoding_kind());
}

// The failure of a read: the system's error, or the source's message.
ConversionFailure read_failure(const IoError& error) {
    if (!error.message.empty()) return conversion_failure(error.message);
    return ConversionFailure{Kind::Read, {}, error.error_number};
}

// The rows of a piece given to inference at a time; the longest chunks a
// first reading cuts as the conversion does (so that the conversion cuts its
// pieces where it did), and the rows per chunk of one where they are longer
// (small chunks keep its pieces near piece_bytes, so that every worker has
// some).
constexpr std::size_t kInferBatch = 1024;
constexpr std::uint64_t kPlannedChunk = 65536;
constexpr std::uint64_t kInferChunk = 4096;

}  // namespace

FileConverter::FileConverter(ByteSource& source, ByteSink& sink, const FileConversionOptions& options)
    : FileConverter(source, sink, options, Mode::Convert) {}

FileConverter::FileConverter(ByteSource& source, ByteSink& sink, const FileConversionOptions& options, Mode mode)
    : options_(options),
      mode_(mode),
      dialect_(options_.dialect()),
      transcoded_(transcoding_for(source, options_)),
      raw_(source),
      source_(transcoded_ ? *transcoded_ : source),
      sink_(sink),
      // Room at the front for the end of a piece cut off by the block before;
      // behind it, sixteen reads.
      headroom_(std::max<std::size_t>(options.piece_bytes * 2, 64)),
      block_capacity_(std::max<std::size_t>(headroom_ + options.read_bytes * 16, 4096)),
      // Enough for every worker to have one piece waiting while it converts
      // another and the writer writes a third.
      max_in_flight_(std::uint64_t{options.threads == 0 ? 1u : options.threads} * 2 + 2),
      nulls_(options_.null_values) {}

FileConverter::~FileConverter() {
    if (started_) {
        cancel();
        (void)finish();
    }
    // Pieces and input blocks give their blocks back to free_blocks_, which
    // must still be there.
    pieces_.clear();
    input_blocks_.clear();
    free_blocks_.clear();
}

void FileConverter::start() {
    started_ = true;
    const unsigned threads = options_.threads == 0 ? 1 : options_.threads;
    try {
        workers_.reserve(threads);
        writer_ = std::thread([this] { run_writer(); });
        for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this] { run_worker(); });
        reader_ = std::thread([this] { run_reader(); });
    } catch (...) {
        stop();
        if (writer_.joinable()) writer_.join();
        for (std::thread& worker : workers_) worker.join();
        workers_.clear();
        started_ = false;
        throw;
    }
}

bool FileConverter::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, timeout, [this] { return finished_; });
}

void FileConverter::cancel() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (!finished_ && !failure_) failure_ = ConversionFailure{Kind::Cancelled, {}, 0};
    }
    stop();
}

void FileConverter::stop() noexcept {
    {
        // Under the lock, so that no thread checks the flag and then misses the
        // wake-up.
        std::lock_guard lock(mutex_);
        stopping_.store(true);
        // (Its own lock is taken under this one, never the other way.)
        if (first_reading_ != nullptr) first_reading_->cancel();
    }
    work_ready_.notify_all();
    output_ready_.notify_all();
    room_.notify_all();
    input_ready_.notify_all();
    input_room_.notify_all();
    scan_ready_.notify_all();
}

ConversionOutcome FileConverter::finish() {
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return finished_; });
    }
    // Every thread stops once the writer has ended: the reader and the workers
    // may still be waiting for room or work.
    stop();
    if (reader_.joinable()) reader_.join();
    for (std::thread& input : inputs_) input.join();
    inputs_.clear();
    for (std::thread& helper : scan_helpers_) helper.join();
    scan_helpers_.clear();
    if (writer_.joinable()) writer_.join();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    started_ = false;
    summary_.bytes_read = bytes_read_.load();
    if (failure_) return tavo::unexpected(*failure_);
    return summary_;
}

// ---------------------------------------------------------------------------
// Buffers, kept for reuse: their pages stay mapped, so the steady state costs no
// page faults.

FileConverter::Block FileConverter::take_block(std::size_t at_least) {
    {
        std::lock_guard lock(mutex_);
        if (at_least <= block_capacity_ && !free_blocks_.empty()) {
            Block block = std::move(free_blocks_.back());
            free_blocks_.pop_back();
            return block;
        }
    }
    const std::size_t capacity = std::max(at_least, block_capacity_);
    Block block;
    block.data.reset(static_cast<char*>(std::malloc(capacity)));
    if (block.data == nullptr) throw std::bad_alloc();
    block.capacity = capacity;
    return block;
}

void FileConverter::grow(Block& block, std::size_t capacity) {
    void* grown = std::realloc(block.data.get(), capacity);
    if (grown == nullptr) throw std::bad_alloc();
    (void)block.data.release();
    block.data.reset(static_cast<char*>(grown));
    block.capacity = capacity;
}

void FileConverter::give_back(Block block) {
    if (block.capacity != block_capacity_) return;  // a grown block: freed
    std::lock_guard lock(mutex_);
    // Enough for every block that can be alive at once: one per piece in
    // flight, those read ahead, and the one being scanned.
    if (free_blocks_.size() < max_in_flight_ + input_ahead_ + 2) free_blocks_.push_back(std::move(block));
}

tavo::ByteBuffer FileConverter::take_output() {
    std::lock_guard lock(mutex_);
    if (free_outputs_.empty()) return tavo::ByteBuffer();
    tavo::ByteBuffer out = std::move(free_outputs_.back());
    free_outputs_.pop_back();
    out.clear();
    return out;
}

// ---------------------------------------------------------------------------
// Hand-offs

void FileConverter::post(std::uint64_t sequence, Output output) {
    {
        std::lock_guard lock(mutex_);
        outputs_.emplace(sequence, std::move(output));
    }
    output_ready_.notify_all();
}

void FileConverter::post_failure(ConversionFailure failure) {
    std::uint64_t sequence;
    {
        std::lock_guard lock(mutex_);
        sequence = sent_++;
    }
    Output output;
    output.failure = std::move(failure);
    post(sequence, std::move(output));
}

bool FileConverter::wait_for_room() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return stopping_.load() || sent_ - written_ < max_in_flight_; });
    return !stopping_.load();
}

void FileConverter::dispatch(Piece piece) {
    {
        std::lock_guard lock(mutex_);
        piece.sequence = sent_++;
        pieces_.push_back(std::move(piece));
    }
    work_ready_.notify_one();
}

void FileConverter::fail(ConversionFailure failure) {
    {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::move(failure);
    }
    stop();
}

// ---------------------------------------------------------------------------
// The reader: the driver over the source

// The document as the source delivers it: the head found by the record
// scanner and read from exactly the bytes a reader of the whole document
// reads it from, then the rest cut into pieces of whole chunks.
class FileConverter::SourceInput {
public:
    explicit SourceInput(FileConverter& converter) : c_(converter), options_(converter.options_) {}

    template <class Out>
    tavo::csv::CsvReader* open_head(Out& output);
    template <class Out>
    tavo::csv::CsvReader* reopen_head(Out&) {
        head_.emplace(head_->document(), c_.dialect_);
        return &*head_;
    }
    template <class Out>
    bool read_sample(tavo::csv::CsvReader& head, std::uint64_t rows, tavo::text::ColumnTypes& types,
                     const tavo::convert::ColumnPick& pick, Out& output);
    template <class Out>
    bool cut_pieces(Out& output);

    // Where the records after the header begin in the document.
    std::uint64_t data_offset() const noexcept { return base_ + data_start_; }

    // A record scanner from where the data records begin, and their origin:
    // after the header, or (without one) at the document's start.
    tavo::csv::RecordScanner data_scanner() const noexcept {
        if (!options_.has_header) return tavo::csv::RecordScanner(c_.dialect_);
        return tavo::csv::RecordScanner::at_record_boundary(data_lines_, c_.dialect_);
    }
    tavo::csv::DocumentOrigin data_origin() const noexcept {
        return tavo::csv::DocumentOrigin{options_.has_header ? 1u : 0u, data_lines_, base_ + data_start_};
    }

private:
    // Reads more of the document behind what `block_` holds, keeping its bytes
    // from `keep` on (the rest is no longer needed); moves them into a larger
    // block when this one is full. Returns the bytes dropped from the front.
    // False once stopping.
    bool read_more(std::size_t keep, std::size_t& dropped);
    // Feeds the head's bytes not yet checked; once the conversion can only
    // fail, reads on (holding nothing) to where it would stop and posts its
    // failure. Failed then, or once stopping.
    Verdict check_head(bool final);
    // The sample read a piece at a time from `data_start_` of the block on,
    // each piece dropped once its cells are taken in.
    template <class Out>
    bool sample_by_pieces(std::uint64_t rows, tavo::text::ColumnTypes& types, const tavo::convert::ColumnPick& pick,
                          Out& output);

    FileConverter& c_;
    const FileConversionOptions& options_;
    // The bytes [0, filled_) of `block_` are document bytes from `base_` on.
    Block block_;
    std::size_t filled_ = 0;
    std::uint64_t base_ = 0;
    bool at_end_ = false;
    // The check of a head long enough to outgrow the format.
    std::optional<RecordCheck> head_check_;
    bool has_header_ = false;       // a terminated first record (the header, or without one the first data record)
    std::size_t first_end_ = 0;     // where that record ends
    std::size_t data_start_ = 0;    // where the records after the header begin
    std::uint64_t data_lines_ = 0;  // line breaks before them
    std::size_t head_end_ = 0;      // where the sample ends
    bool sample_streamed_ = false;  // the sample is read a piece at a time, not held
    std::optional<tavo::csv::CsvReader> head_;
};

// The driver's output on the reader thread: the head and the failures go to
// the writer under the next sequence number, the pieces to the workers.
class FileConverter::PieceOutput {
public:
    PieceOutput(FileConverter& converter, const SourceInput& input) : c_(converter), input_(input) {}

    tavo::ByteBuffer& head_buffer() {
        head_.bytes = c_.take_output();
        return head_.bytes;
    }
    bool head_written(const std::vector<tavo::ValueType>& types, const tavo::convert::ColumnPick& pick) {
        c_.types_ = types;
        c_.pick_ = pick;
        // The record check counts the strings of the fields that are written
        // (a field left out is of no column: not counted).
        c_.field_types_.assign(pick.width, tavo::ValueType::Bool);
        for (std::size_t c = 0; c < pick.fields.size(); ++c) c_.field_types_[pick.fields[c]] = types[c];
        head_.document_end = input_.data_offset();
        std::uint64_t sequence;
        {
            std::lock_guard lock(c_.mutex_);
            sequence = c_.sent_++;
        }
        c_.post(sequence, std::move(head_));
        return true;
    }
    bool convert(Piece piece) {
        if (c_.mode_ == Mode::Infer && c_.plan_kept_) {
            c_.plan_.pieces.push_back(
                PlannedPiece{piece.origin, piece.origin.bytes + (piece.end - piece.begin), piece.rows});
        }
        if (!c_.wait_for_room()) return false;
        c_.dispatch(std::move(piece));
        return true;
    }
    void finish() {
        {
            std::lock_guard lock(c_.mutex_);
            c_.total_ = c_.sent_;
        }
        c_.output_ready_.notify_all();
    }
    void fail(std::string message) { c_.post_failure(conversion_failure(std::move(message))); }

private:
    FileConverter& c_;
    const SourceInput& input_;
    Output head_;
};

bool FileConverter::SourceInput::read_more(std::size_t keep, std::size_t& dropped) {
    dropped = 0;
    if (filled_ == block_.capacity && keep == 0 && block_.capacity >= kLongTail) {
        // A long head grows where it is: its pages are moved, not copied.
        grow(block_, block_.capacity * 2);
    } else if (filled_ == block_.capacity) {
        const std::size_t kept = filled_ - keep;
        const std::size_t wanted = kept + options_.read_bytes;
        Block larger =
            c_.take_block(kept > c_.block_capacity_ / 2 ? std::max(wanted, block_.capacity * 2) : c_.block_capacity_);
        std::memcpy(larger.data.get(), block_.data.get() + keep, kept);
        c_.give_back(std::move(block_));
        block_ = std::move(larger);
        filled_ = kept;
        base_ += keep;
        dropped = keep;
    }
    const std::size_t n = std::min(block_.capacity - filled_, options_.read_bytes);
    auto got = c_.source_.read(block_.data.get() + filled_, n, c_.stopping_);
    if (c_.stopping_.load()) return false;
    if (!got) {
        c_.post_failure(read_failure(got.error()));
        return false;
    }
    if (*got == 0) {
        at_end_ = true;
    } else {
        filled_ += *got;
        c_.bytes_read_.fetch_add(*got, std::memory_order_relaxed);
    }
    return true;
}

Verdict FileConverter::SourceInput::check_head(bool final) {
    RecordCheck& check = *head_check_;
    const std::size_t from = static_cast<std::size_t>(check.position() - base_);
    check.feed(block_.data.get() + from, filled_ - from);
    if (final) check.finish();
    if (!check.certain()) return check.ended() ? Verdict::Fits : Verdict::Open;
    Block small = c_.take_block(c_.block_capacity_);
    c_.give_back(std::move(block_));
    block_ = std::move(small);
    base_ += filled_;
    filled_ = 0;
    while (!check.ended()) {
        if (at_end_) {
            check.finish();
            break;
        }
        std::size_t dropped = 0;
        if (!read_more(0, dropped)) return Verdict::Failed;
        check.feed(block_.data.get(), filled_);
        base_ += filled_;
        filled_ = 0;
    }
    c_.post_failure(conversion_failure(check.message()));
    return Verdict::Failed;
}

template <class Out>
tavo::csv::CsvReader* FileConverter::SourceInput::open_head(Out&) {
    block_ = c_.take_block(c_.block_capacity_);
    // The header and the sample: their records are found first, so the head is
    // read from exactly the bytes a reader of the whole document reads it from.
    // What a conversion of a document would say is checked as its bytes arrive
    // once they are enough to outgrow the format (RecordCheck): once it can
    // only fail, the bytes are let go, and the rest of what the conversion
    // would read is only checked.
    tavo::csv::RecordScanner head_scanner(c_.dialect_);
    std::size_t at = 0;
    bool head_settled = false;
    // With the types of every record inferred already, the head is the header.
    const std::uint64_t sample_rows = c_.inferred_ ? 0 : options_.sample_rows;
    for (std::uint64_t wanted = 1;;) {  // the header first, then the sample
        std::uint64_t counted = 0;
        std::size_t end = 0;
        const bool found = head_scanner.scan(block_.data.get(), at, filled_, at_end_, wanted, counted, end);
        at = end;
        if (found && !has_header_) {
            has_header_ = true;
            first_end_ = end;
            head_end_ = end;
            if (options_.has_header) {
                data_start_ = end;
                data_lines_ = head_scanner.line_breaks();
                wanted = sample_rows;
            } else {
                // The first record is the sample's first.
                wanted = sample_rows == 0 ? 0 : sample_rows - 1;
            }
            if (wanted == 0) break;
            continue;
        }
        if (found) {
            head_end_ = end;
            break;
        }
        if (has_header_) wanted -= counted;
        if (at_end_) {
            head_end_ = filled_;
            if (!has_header_) {
                first_end_ = filled_;
                if (options_.has_header) data_start_ = filled_;
            }
            break;
        }
        if (!head_check_ && !head_settled &&
            may_outgrow(filled_, has_header_ ? 2 + (sample_rows - wanted) : 1, options_.cell_limit)) {
            head_check_.emplace(RecordCheck::head(options_.cell_limit, options_.chunk_size, sample_rows, c_.dialect_,
                                                  options_.has_header, options_.column_names.has_value()));
        }
        if (head_check_) {
            const auto verdict = check_head(false);
            if (verdict == Verdict::Failed) return nullptr;
            if (verdict == Verdict::Fits) {
                head_check_.reset();
                head_settled = true;
            }
        }
        // A sample larger than a block is not held, where the source can be
        // read again: its types are inferred a piece at a time, and then the
        // rows are read again from the start.
        if (has_header_ && filled_ == block_.capacity && c_.source_.can_rewind()) {
            sample_streamed_ = true;
            break;
        }
        std::size_t dropped = 0;
        if (!read_more(0, dropped)) return nullptr;
    }
    if (head_check_) {
        if (check_head(at_end_ && !sample_streamed_) == Verdict::Failed) return nullptr;
        head_check_.reset();
    }
    head_.emplace(std::string_view(block_.data.get(), sample_streamed_ ? first_end_ : head_end_), c_.dialect_);
    return &*head_;
}

template <class Out>
bool FileConverter::SourceInput::read_sample(tavo::csv::CsvReader& head, std::uint64_t rows,
                                             tavo::text::ColumnTypes& types, const tavo::convert::ColumnPick& pick,
                                             Out& output) {
    if (has_header_ && options_.has_header && head.position() != data_start_) {
        c_.post_failure(internal_failure("the record scanner and the reader disagree on the header's end"));
        return false;
    }
    if (c_.inferred_) {
        if (c_.inferred_->width() != types.width()) {
            c_.post_failure(internal_failure("the source changed between its two readings"));
            return false;
        }
        types.merge(*c_.inferred_);
        return true;
    }
    if (!sample_streamed_) {
        tavo::convert::RowQueue sample(head, pick.width);
        types.read_ahead_within(head.document());
        if (auto taken = tavo::convert::take_sample(sample, rows, types, &c_.nulls_, &pick.fields); !taken) {
            output.fail(taken.error());
            return false;
        }
        return true;
    }
    const std::uint64_t rows_start = base_ + data_start_;
    if (!sample_by_pieces(rows, types, pick, output)) return false;  // failed or stopping; a failure is posted
    // The rows are read again from the first after the header.
    if (auto back = c_.source_.rewind(rows_start); !back) {
        c_.post_failure(read_failure(back.error()));
        return false;
    }
    c_.bytes_read_.store(rows_start);
    base_ = rows_start;
    filled_ = 0;
    data_start_ = 0;
    at_end_ = false;
    return true;
}

template <class Out>
bool FileConverter::SourceInput::sample_by_pieces(std::uint64_t rows, tavo::text::ColumnTypes& types,
                                                  const tavo::convert::ColumnPick& pick, Out& output) {
    tavo::csv::RecordScanner scanner = data_scanner();
    tavo::csv::DocumentOrigin origin = data_origin();
    std::size_t piece_begin = data_start_;
    std::size_t scan_at = data_start_;
    std::uint64_t left = rows;
    std::uint64_t piece_records = 0;
    // Few enough that a piece ends soon after piece_bytes.
    constexpr std::uint64_t kRecordsPerScan = 64;
    for (;;) {
        if (c_.stopping_.load()) return false;
        std::uint64_t counted = 0;
        std::size_t end = 0;
        const bool found =
            scanner.scan(block_.data.get(), scan_at, filled_, at_end_, std::min(left, kRecordsPerScan), counted, end);
        scan_at = end;
        left -= counted;
        piece_records += counted;
        const bool last = (found && left == 0) || (!found && at_end_);
        if (found && !last && end - piece_begin < options_.piece_bytes) continue;
        if (found || at_end_) {
            const std::size_t piece_end = found ? end : filled_;
            const std::string_view text(block_.data.get() + piece_begin, piece_end - piece_begin);
            tavo::csv::CsvReader reader(text, origin, c_.dialect_);
            tavo::convert::RowQueue piece(reader, pick.width);
            types.read_ahead_within(text);
            if (auto taken = tavo::convert::take_sample(piece, piece_records + 1, types, &c_.nulls_, &pick.fields);
                !taken) {
                output.fail(taken.error());
                return false;
            }
            if (last) return true;
            origin.records += piece.size();
            origin.line_breaks = scanner.line_breaks();
            origin.bytes = base_ + piece_end;
            // The piece's bytes are no longer needed.
            std::memmove(block_.data.get(), block_.data.get() + piece_end, filled_ - piece_end);
            filled_ -= piece_end;
            base_ += piece_end;
            scan_at = 0;
            piece_begin = 0;
            piece_records = 0;
            continue;
        }
        std::size_t dropped = 0;
        if (!read_more(piece_begin, dropped)) return false;
        piece_begin -= dropped;
        scan_at -= dropped;
    }
}

template <class Out>
bool FileConverter::SourceInput::cut_pieces(Out& output) {
    const std::uint64_t chunk_size = options_.chunk_size;
    // The rows: pieces of whole chunks, from the record after the header on.
    // The sample's bytes are still in the block and are scanned again. From
    // here on the input thread reads ahead, into blocks of its own, while this
    // thread only scans: a piece is a view of a block, which the pieces in it
    // share, and only the part of a piece that a block's end cuts off is
    // copied, into the room left at the front of the next block.
    std::shared_ptr<Block> current = c_.share(std::move(block_));
    tavo::csv::RecordScanner scanner = data_scanner();
    tavo::csv::DocumentOrigin origin = data_origin();
    std::size_t piece_begin = data_start_;
    std::size_t scan_at = data_start_;
    std::uint64_t piece_chunks = 0;   // whole chunks in the piece so far
    std::uint64_t chunk_records = 0;  // records of the chunk being scanned
    // Where the chunk being scanned begins in the document, and the line
    // breaks before it.
    std::uint64_t chunk_start = base_ + data_start_;
    std::uint64_t chunk_lines = data_lines_;
    // Sends the whole chunks of the piece being gathered, up to `end` of the
    // current block, where the next piece begins after `lines` line breaks.
    const auto send_chunks = [&](std::size_t end, std::uint64_t lines) -> bool {
        Piece piece;
        piece.block = current;
        piece.begin = piece_begin;
        piece.end = end;
        piece.origin = origin;
        piece.rows = piece_chunks * chunk_size;
        if (!output.convert(std::move(piece))) return false;
        origin.records += piece_chunks * chunk_size;
        origin.line_breaks = lines;
        origin.bytes = base_ + end;
        piece_begin = end;
        piece_chunks = 0;
        return true;
    };
    // The check of a chunk long enough to outgrow the format, and the chunk
    // last found to fit.
    std::optional<RecordCheck> check;
    std::uint64_t chunk_settled = UINT64_MAX;
    // Starts the check once the chunk may outgrow the format, the whole chunks
    // before it sent on as a piece of their own, and feeds it what is read;
    // once the conversion can only fail, reads on (holding nothing) to where
    // it would stop and posts its failure. Failed then, or once stopping.
    const auto check_chunk = [&](bool final) -> Verdict {
        if (!check) {
            if (chunk_start == chunk_settled ||
                !may_outgrow(base_ + filled_ - chunk_start, chunk_records + 1, options_.cell_limit)) {
                return Verdict::Open;
            }
            if (piece_chunks != 0 && !send_chunks(static_cast<std::size_t>(chunk_start - base_), chunk_lines)) {
                return Verdict::Failed;
            }
            check.emplace(RecordCheck::chunk(options_.cell_limit, chunk_size, origin, c_.field_types_, c_.dialect_));
        }
        const std::size_t from = static_cast<std::size_t>(check->position() - base_);
        check->feed(current->data.get() + from, filled_ - from);
        if (final) check->finish();
        if (!check->certain()) {
            if (!check->ended()) return Verdict::Open;
            chunk_settled = chunk_start;
            check.reset();
            return Verdict::Fits;
        }
        current.reset();
        while (!check->ended()) {
            if (at_end_) {
                check->finish();
                break;
            }
            InputBlock next;
            if (!c_.next_input(next)) return Verdict::Failed;
            if (next.failure) {
                c_.post_failure(std::move(*next.failure));
                return Verdict::Failed;
            }
            if (next.last) at_end_ = true;
            if (next.block != nullptr) check->feed(next.block->data.get() + next.begin, next.end - next.begin);
        }
        output.fail(check->message());
        return Verdict::Failed;
    };
    // A first reading keeps its pieces only while no chunk comes near enough
    // to the format's limits that the conversion's check of a long chunk
    // could begin: a chunk's bytes, and the bytes read beyond them (less than
    // a block; twice that, to be safe).
    const auto keep_plan_of = [&](std::uint64_t chunk_bytes) {
        if (may_outgrow(chunk_bytes + 2 * std::uint64_t{c_.block_capacity_}, chunk_size + 1, options_.cell_limit)) {
            c_.plan_kept_ = false;
        }
    };
    // Where records end is found on several threads: a block's bytes in spans
    // scanned at once, each from the state its first byte would have outside
    // a quoted section; the reader then follows the spans in order, scans
    // again a span that begins in another state (the one before ends in it),
    // and scans from a span's start only where a chunk ends in it. A dialect
    // with comment lines is scanned on one thread.
    const unsigned threads = std::max(options_.threads, 1u);
    const unsigned helpers = options_.scan_threads != 0 ? options_.scan_threads
                             : threads < 4              ? 0u
                                                        : std::min(threads / 4, 3u);
    const std::size_t span =
        std::max<std::size_t>(options_.scan_span / tavo::csv::kScanBlock, 1) * tavo::csv::kScanBlock;
    const bool spans_scanned = helpers != 0 && c_.dialect_.comment.empty();
    if (spans_scanned) {
        FileConverter* converter = &c_;
        for (unsigned h = 0; h < helpers; ++h)
            c_.scan_helpers_.emplace_back([converter] { converter->run_scan_helper(); });
    }
    // A chunk's end, at `end` of the block after `lines` line breaks.
    const auto chunk_ends = [&](std::size_t end, std::uint64_t lines) -> bool {
        if (c_.mode_ == Mode::Infer) keep_plan_of(base_ + end - chunk_start);
        ++piece_chunks;
        chunk_records = 0;
        chunk_start = base_ + end;
        chunk_lines = lines;
        check.reset();  // it found the chunk to fit, or was never needed
        if (end - piece_begin < options_.piece_bytes) return true;
        return send_chunks(end, lines);
    };
    // The spans of the block from scan_at on, up to some bytes before its end
    // (which the scanner goes on with, as it would); false on a failure or
    // once stopping.
    const auto scan_spans = [&]() -> bool {
        // The bytes after the last span: the byte after it (a CR's LF) and the
        // blocks the scanner would not decide yet.
        constexpr std::size_t kMargin = 4 * tavo::csv::kScanBlock;
        if (scan_at == 0 || filled_ - scan_at < 2 * span + kMargin) return true;
        ScanJob job;
        job.data = current->data.get();
        job.from = scan_at;
        job.first = scanner.carry();
        job.span = span;
        job.spans = (filled_ - scan_at - kMargin) / span;
        job.results.resize(job.spans);
        {
            std::lock_guard lock(c_.mutex_);
            c_.scan_job_ = &job;
            ++c_.scan_jobs_;
        }
        c_.scan_ready_.notify_all();
        c_.scan_spans(job);
        {
            std::unique_lock lock(c_.mutex_);
            c_.scan_done_.wait(lock, [&] { return job.done == job.spans && job.helpers == 0; });
            c_.scan_job_ = nullptr;
        }
        if (c_.stopping_.load()) return false;
        tavo::csv::RecordScanner::Carry carry = scanner.carry();
        std::size_t at = scan_at;
        for (std::size_t k = 0; k < job.spans; ++k) {
            // A span that begins in another state (inside a quoted section,
            // or in an unquoted field after a quote) is scanned again from
            // it: few are.
            SpanScan again;
            const SpanScan* found_in = &job.results[k];
            if (!tavo::csv::RecordScanner::same_state(carry, found_in->start)) {
                c_.scan_span(job, k, carry, again);
                found_in = &again;
            }
            const SpanScan& scanned = *found_in;
            if (!scanned.whole) break;
            const std::size_t span_end = at + span;
            const std::uint64_t lines = carry.line_breaks;
            std::uint64_t left = scanned.records;  // record ends in the span not yet counted
            if (chunk_records + left >= chunk_size) {
                // A chunk ends in the span: found by a scan from its start.
                tavo::csv::RecordScanner exact = tavo::csv::RecordScanner::resume(carry, c_.dialect_);
                std::size_t from = at;
                while (chunk_records + left >= chunk_size) {
                    const std::uint64_t wanted = chunk_size - chunk_records;
                    std::uint64_t counted = 0;
                    std::size_t end = 0;
                    const bool found = exact.scan(job.data, from, filled_, at_end_, wanted, counted, end);
                    if (!found || end > span_end) {
                        // (A CR LF pair across the span's end.) The scanner
                        // goes on from there.
                        chunk_records += counted;
                        scanner = exact;
                        scan_at = end;
                        if (found && !chunk_ends(end, exact.line_breaks())) return false;
                        return true;
                    }
                    left -= wanted;
                    from = end;
                    if (!chunk_ends(end, exact.line_breaks())) return false;
                }
            }
            chunk_records += left;
            carry = scanned.end;
            carry.line_breaks += lines;
            at = span_end;
        }
        scanner = tavo::csv::RecordScanner::resume(carry, c_.dialect_);
        scan_at = at;
        return true;
    };
    if (!at_end_) {
        // A regular file is read at once at several places, so that the copies
        // out of the system's cache are not all one thread's work.
        const bool positional = c_.source_.can_rewind();
        const unsigned readers = !positional                 ? 1u
                                 : options_.input_threads != 0 ? options_.input_threads
                                                               : std::clamp(std::max(options_.threads, 1u) / 4, 1u, 3u);
        const std::uint64_t origin_of_input = base_ + filled_;
        {
            std::lock_guard lock(c_.mutex_);
            c_.input_ahead_ = kReadAhead * readers;
        }
        // The input threads outlive this input (and the reader thread's run
        // of the driver): they are the converter's.
        FileConverter* converter = &c_;
        for (unsigned r = 0; r < readers; ++r) {
            c_.inputs_.emplace_back(
                [converter, positional, origin_of_input] { converter->run_input(positional, origin_of_input); });
        }
    }
    // Where a first reading cut the same pieces: cut there, scanning nothing.
    const std::vector<PlannedPiece>* plan = nullptr;
    if (c_.planned_ && !c_.planned_->pieces.empty() && c_.planned_->pieces.front().origin == origin) {
        plan = &c_.planned_->pieces;
    }
    const auto source_changed = [this] {
        c_.post_failure(internal_failure("the source changed between its two readings"));
        return false;
    };
    std::size_t planned = 0;  // the planned pieces sent
    for (;;) {
        if (c_.stopping_.load()) return false;
        if (plan != nullptr) {
            while (planned < plan->size() && (*plan)[planned].end <= base_ + filled_) {
                const PlannedPiece& next = (*plan)[planned];
                Piece piece;
                piece.block = current;
                piece.begin = piece_begin;
                piece.end = static_cast<std::size_t>(next.end - base_);
                piece.origin = next.origin;
                piece.rows = next.rows;
                if (piece.origin.bytes != base_ + piece_begin || piece.end < piece.begin) return source_changed();
                if (!output.convert(std::move(piece))) return false;
                piece_begin = static_cast<std::size_t>(next.end - base_);
                ++planned;
            }
            if (at_end_) {
                if (planned != plan->size() || base_ + filled_ != c_.planned_->end) return source_changed();
                return true;
            }
        } else {
            if (spans_scanned && !check && scanner.past_start() && !scan_spans()) return false;
            std::uint64_t counted = 0;
            std::size_t end = 0;
            const bool found =
                scanner.scan(current->data.get(), scan_at, filled_, at_end_, chunk_size - chunk_records, counted, end);
            scan_at = end;
            chunk_records += counted;
            if (found) {
                if (!chunk_ends(end, scanner.line_breaks())) return false;
                continue;
            }
            if (at_end_) break;
        }
        // Every decided byte of the block is scanned: the piece being gathered
        // goes on in the next block.
        InputBlock next;
        if (!c_.next_input(next)) return false;
        if (next.failure) {
            c_.post_failure(std::move(*next.failure));
            return false;
        }
        if (next.last) at_end_ = true;
        if (next.block == nullptr || next.end == next.begin) continue;
        const std::size_t tail = filled_ - piece_begin;
        const std::size_t more = next.end - next.begin;
        std::size_t joined_begin;
        if (tail <= next.begin) {
            joined_begin = next.begin - tail;
            std::memcpy(next.block->data.get() + joined_begin, current->data.get() + piece_begin, tail);
            current = std::move(next.block);
        } else if (tail >= kLongTail && current->capacity > c_.block_capacity_ && current.use_count() == 1) {
            // A long chunk's own block: it grows where it is (its pages are
            // moved, not copied).
            if (current->capacity - filled_ < more) {
                grow(*current, std::max(filled_ + more, current->capacity * 2));
            }
            std::memcpy(current->data.get() + filled_, next.block->data.get() + next.begin, more);
            joined_begin = piece_begin;
        } else {
            // A piece longer than the room: both parts go into a block of its
            // size, or of twice that once long, so that a chunk that keeps
            // growing is not copied again at every block.
            std::shared_ptr<Block> joined =
                c_.share(c_.take_block(tail >= kLongTail ? (tail + more) * 2 : tail + more));
            std::memcpy(joined->data.get(), current->data.get() + piece_begin, tail);
            std::memcpy(joined->data.get() + tail, next.block->data.get() + next.begin, more);
            joined_begin = 0;
            current = std::move(joined);
        }
        base_ += piece_begin;
        base_ -= joined_begin;
        scan_at = joined_begin + (scan_at - piece_begin);
        filled_ = joined_begin + tail + more;
        piece_begin = joined_begin;
        if (plan == nullptr && check_chunk(false) == Verdict::Failed) return false;
    }

    // The end of the document: the last piece holds the chunks not yet sent
    // and the last, short chunk, if any.
    if (check_chunk(true) == Verdict::Failed) return false;
    if (c_.mode_ == Mode::Infer) {
        keep_plan_of(base_ + filled_ - chunk_start);
        c_.plan_.end = base_ + filled_;
    }
    const std::uint64_t last_rows = piece_chunks * chunk_size + chunk_records + (scanner.in_record() ? 1 : 0);
    if (last_rows == 0) return true;
    Piece piece;
    piece.block = std::move(current);
    piece.begin = piece_begin;
    piece.end = filled_;
    piece.origin = origin;
    piece.rows = last_rows;
    return output.convert(std::move(piece));
}

bool FileConverter::infer_every_record() {
    FileConversionOptions first = options_;
    first.sample_rows = 0;
    const bool same_pieces = options_.chunk_size <= kPlannedChunk;
    first.chunk_size = same_pieces ? options_.chunk_size : kInferChunk;
    DiscardSink nowhere;  // a first reading writes nothing
    {
        FileConverter reading(raw_, nowhere, first, Mode::Infer);
        reading.done_counter_ = &first_reading_done_;
        two_readings_.store(true, std::memory_order_relaxed);
        {
            std::lock_guard lock(mutex_);
            if (stopping_.load()) return false;
            first_reading_ = &reading;
        }
        struct Forget {
            FileConverter& c;
            ~Forget() {
                std::lock_guard lock(c.mutex_);
                c.first_reading_ = nullptr;
            }
        } forget{*this};
        reading.start();
        const ConversionOutcome outcome = reading.finish();
        if (stopping_.load()) return false;
        // Its blocks, their pages mapped already, are this conversion's to reuse.
        {
            std::lock_guard lock(mutex_);
            for (Block& block : reading.free_blocks_) {
                if (block.capacity == block_capacity_) free_blocks_.push_back(std::move(block));
            }
            reading.free_blocks_.clear();
        }
        // (A failure is the conversion's to find and report.)
        if (outcome) inferred_ = std::move(reading.merged_);
        if (outcome && same_pieces && reading.plan_kept_) {
            planned_ = std::move(reading.plan_);
        }
        if (outcome && !inferred_) inferred_.emplace(reading.types_.size());  // no record at all
    }
    // The conversion reads the source again from its start.
    auto back = transcoded_ ? static_cast<TranscodingSource&>(*transcoded_).restart() : raw_.rewind(0);
    if (!back) {
        post_failure(read_failure(back.error()));
        return false;
    }
    return true;
}

void FileConverter::run_reader() noexcept {
    try {
        if (mode_ == Mode::Convert && options_.sample_rows == tavo::convert::kAllRows && raw_.can_rewind() &&
            tavo::convert::check_options(options_) && !infer_every_record()) {
            return;
        }
        SourceInput input(*this);
        PieceOutput output(*this, input);
        tavo::convert::run_conversion(options_, input, output, &summary_.columns);
    } catch (...) {
        ConversionFailure failure = failure_of_current_exception();
        try {
            post_failure(std::move(failure));
        } catch (...) {
            fail(ConversionFailure{Kind::OutOfMemory, {}, 0});
        }
    }
}

void FileConverter::scan_span(const ScanJob& job, std::size_t k, const tavo::csv::RecordScanner::Carry& start,
                              SpanScan& result) const noexcept {
    const std::size_t begin = job.from + k * job.span;
    result.start = start;
    result.start.line_breaks = 0;
    tavo::csv::RecordScanner scanner = tavo::csv::RecordScanner::resume(result.start, dialect_);
    std::size_t end = 0;
    // (One byte past the span: a CR at its end is decided.)
    (void)scanner.scan(job.data, begin, begin + job.span + 1, false, UINT64_MAX, result.records, end);
    result.end = scanner.carry();
    result.whole = end == begin + job.span;
}

void FileConverter::scan_spans(ScanJob& job) noexcept {
    std::size_t scanned = 0;
    for (;;) {
        const std::size_t k = job.next.fetch_add(1, std::memory_order_relaxed);
        if (k >= job.spans) break;
        const std::size_t begin = job.from + k * job.span;
        scan_span(job, k,
                  k == 0 ? job.first : tavo::csv::RecordScanner::carry_after(job.data[begin - 1], false, dialect_),
                  job.results[k]);
        ++scanned;
    }
    {
        std::lock_guard lock(mutex_);
        job.done += scanned;
    }
    scan_done_.notify_all();
}

void FileConverter::run_scan_helper() noexcept {
    std::uint64_t seen = 0;
    for (;;) {
        ScanJob* job = nullptr;
        {
            std::unique_lock lock(mutex_);
            scan_ready_.wait(lock, [&] { return stopping_.load() || scan_jobs_ != seen; });
            if (stopping_.load()) return;
            seen = scan_jobs_;
            job = scan_job_;
            if (job == nullptr) continue;
            ++job->helpers;
        }
        scan_spans(*job);
        {
            std::lock_guard lock(mutex_);
            --job->helpers;
        }
        scan_done_.notify_all();
    }
}

bool FileConverter::next_input(InputBlock& next) {
    {
        std::unique_lock lock(mutex_);
        input_ready_.wait(lock, [this] { return stopping_.load() || input_blocks_.count(input_taken_) != 0; });
        if (stopping_.load()) return false;
        auto found_block = input_blocks_.find(input_taken_);
        next = std::move(found_block->second);
        input_blocks_.erase(found_block);
        ++input_taken_;
    }
    input_room_.notify_all();
    return true;
}

// ---------------------------------------------------------------------------
// The input thread: fills blocks from the source, behind their front room,
// a few blocks ahead of the scan.

void FileConverter::run_input(bool positional, std::uint64_t origin) noexcept {
    const std::size_t payload = block_capacity_ - headroom_;
    const auto hand_over = [this](std::uint64_t index, InputBlock input) {
        {
            std::lock_guard lock(mutex_);
            if (input.last || input.failure) input_last_ = std::min(input_last_, index);
            input_blocks_.emplace(index, std::move(input));
        }
        input_ready_.notify_all();
    };
    std::uint64_t index = 0;
    try {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                input_room_.wait(lock, [this] {
                    return stopping_.load() || input_claimed_ - input_taken_ < input_ahead_ ||
                           input_claimed_ > input_last_;
                });
                if (stopping_.load() || input_claimed_ > input_last_) return;
                index = input_claimed_++;
            }
            InputBlock input;
            input.block = share(take_block(block_capacity_));
            input.begin = headroom_;
            input.end = headroom_;
            const std::uint64_t at = origin + index * payload;
            while (input.end < input.block->capacity) {
                char* into = input.block->data.get() + input.end;
                const std::size_t n = std::min(input.block->capacity - input.end, options_.read_bytes);
                auto got = positional ? source_.read_at(at + (input.end - headroom_), into, n)
                                      : source_.read(into, n, stopping_);
                if (stopping_.load()) return;
                if (!got) {
                    InputBlock failed;
                    failed.failure = read_failure(got.error());
                    hand_over(index, std::move(failed));
                    return;
                }
                if (*got == 0) {
                    input.last = true;
                    break;
                }
                input.end += *got;
                bytes_read_.fetch_add(*got, std::memory_order_relaxed);
            }
            const bool last = input.last;
            hand_over(index, std::move(input));
            if (last) return;
        }
    } catch (...) {
        InputBlock failed;
        failed.failure = failure_of_current_exception();
        try {
            hand_over(index, std::move(failed));
        } catch (...) {
            fail(ConversionFailure{Kind::OutOfMemory, {}, 0});
        }
    }
}

std::shared_ptr<FileConverter::Block> FileConverter::share(Block block) {
    // The last piece to let go of a block gives it back for reuse.
    return std::shared_ptr<Block>(new Block(std::move(block)), [this](Block* b) {
        give_back(std::move(*b));
        delete b;
    });
}

// ---------------------------------------------------------------------------
// The workers

FileConverter::Output FileConverter::convert_piece(const Piece& piece,
                                                   std::unique_ptr<tavo::convert::ChunkWriter>& slices) {
    Output out;
    out.document_end = piece.origin.bytes + (piece.end - piece.begin);
    if (!slices) {
        slices =
            std::make_unique<tavo::convert::ChunkWriter>(types_, tavo::memory::ScratchPages::Small, nulls_, &pick_);
        // Every file conversion reports its columns' lost cells.
        slices->count_cells();
        // (The reader named the columns before the first piece.)
        if (options_.strict) slices->fail_on_misfit(summary_.columns);
    }
    const std::string_view text(piece.block->data.get() + piece.begin, piece.end - piece.begin);
    tavo::csv::CsvReader reader(text, piece.origin, dialect_);
    out.bytes = take_output();
    tavo::TavoWriter writer(out.bytes);
    auto rows = slices->write_slices(nullptr, reader, text, 0, options_.chunk_size, writer);
    if (!rows) {
        out.failure = conversion_failure(std::move(rows).error());
        return out;
    }
    // The scanner cut the piece after exactly these records.
    if (*rows != piece.rows || reader.position() != text.size()) {
        out.failure = internal_failure("the record scanner and the reader disagree on a piece of the document");
        return out;
    }
    out.rows = *rows;
    if (!slices->counts().empty()) out.cells = slices->counts();
    return out;
}

// A worker's cells of a batch (column-major, kInferBatch rows per field), and
// the types of every piece it inferred (one per column kept).
struct FileConverter::InferScratch {
    InferScratch(std::size_t fields, std::size_t columns) : cells(fields * kInferBatch), types(columns) {}
    std::vector<std::string_view> cells;
    tavo::memory::CellArena arena;
    tavo::text::ColumnTypes types;
};

FileConverter::Output FileConverter::infer_piece(const Piece& piece, std::unique_ptr<InferScratch>& scratch) {
    Output out;
    out.document_end = piece.origin.bytes + (piece.end - piece.begin);
    // Records are read whole (pick_.width fields); only the columns kept are
    // inferred, each from its field.
    if (!scratch) scratch = std::make_unique<InferScratch>(pick_.width, types_.size());
    const std::size_t width = pick_.width;
    const std::string_view text(piece.block->data.get() + piece.begin, piece.end - piece.begin);
    tavo::csv::CsvReader reader(text, piece.origin, dialect_);
    scratch->types.read_ahead_within(text);
    std::uint64_t rows = 0;
    for (;;) {
        // The cells of the batch before are given: the arena's too.
        scratch->arena.reset();
        std::size_t delivered = 0;
        const tavo::csv::ReadStatus status =
            reader.read_columns(scratch->cells.data(), kInferBatch, width, scratch->arena, kInferBatch, delivered);
        if (status == tavo::csv::ReadStatus::Error) {
            out.failure = conversion_failure(reader.error_text());
            return out;
        }
        for (std::size_t c = 0; c < types_.size(); ++c) {
            std::string_view* cells = scratch->cells.data() + pick_.fields[c] * kInferBatch;
            if (!nulls_.empty()) nulls_.blank(cells, 1, delivered);
            scratch->types.add(c, tavo::text::CellColumn(cells, delivered));
        }
        rows += delivered;
        if (status == tavo::csv::ReadStatus::End) break;
    }
    if (rows != piece.rows || reader.position() != text.size()) {
        out.failure = internal_failure("the record scanner and the reader disagree on a piece of the document");
        return out;
    }
    out.rows = rows;
    return out;
}

void FileConverter::run_worker() noexcept {
    std::unique_ptr<tavo::convert::ChunkWriter> slices;
    std::unique_ptr<InferScratch> inferred;
    for (;;) {
        Piece piece;
        {
            std::unique_lock lock(mutex_);
            work_ready_.wait(lock, [this] { return stopping_.load() || !pieces_.empty(); });
            if (stopping_.load()) {
                // What this worker inferred, taken in (in any order: the merge is exact).
                if (inferred) {
                    if (!merged_) merged_.emplace(inferred->types.width());
                    merged_->merge(inferred->types);
                }
                return;
            }
            piece = std::move(pieces_.front());
            pieces_.pop_front();
        }
        Output out;
        try {
            out = mode_ == Mode::Infer ? infer_piece(piece, inferred) : convert_piece(piece, slices);
        } catch (...) {
            out = Output();
            out.failure = failure_of_current_exception();
        }
        try {
            piece.block.reset();
            post(piece.sequence, std::move(out));
        } catch (...) {
            fail(ConversionFailure{Kind::OutOfMemory, {}, 0});
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// The writer

void FileConverter::run_writer() noexcept {
    const auto finish_with = [this](std::optional<ConversionFailure> failure) {
        {
            std::lock_guard lock(mutex_);
            if (failure && !failure_) failure_ = std::move(failure);
            finished_ = true;
        }
        done_.notify_all();
        stop();
    };
    try {
        for (;;) {
            Output out;
            {
                std::unique_lock lock(mutex_);
                output_ready_.wait(lock, [this] {
                    return stopping_.load() || written_ == total_ || outputs_.count(written_) != 0;
                });
                if (stopping_.load()) break;
                if (written_ == total_) {
                    lock.unlock();
                    tavo::ByteBuffer end;
                    tavo::TavoWriter writer(end);
                    tavo::convert::write_table_end(writer);
                    if (auto put = sink_.write(end.data(), end.size()); !put) {
                        finish_with(ConversionFailure{Kind::Write, {}, put.error().error_number});
                        return;
                    }
                    summary_.bytes_written += end.size();
                    finish_with(std::nullopt);
                    return;
                }
                auto found = outputs_.find(written_);
                out = std::move(found->second);
                outputs_.erase(found);
            }
            if (out.failure) {
                finish_with(std::move(out.failure));
                return;
            }
            if (auto put = sink_.write(out.bytes.data(), out.bytes.size()); !put) {
                finish_with(ConversionFailure{Kind::Write, {}, put.error().error_number});
                return;
            }
            summary_.bytes_written += out.bytes.size();
            summary_.rows += out.rows;
            tavo::convert::merge_counts(summary_.columns, out.cells);
            done_counter_->store(out.document_end, std::memory_order_relaxed);
            {
                std::lock_guard lock(mutex_);
                ++written_;
                if (free_outputs_.size() < max_in_flight_ + 2) free_outputs_.push_back(std::move(out.bytes));
            }
            room_.notify_one();
        }
    } catch (...) {
        finish_with(failure_of_current_exception());
        return;
    }
    // Stopped from outside: cancelled, or another thread failed.
    finish_with(std::nullopt);
}

ConversionOutcome convert_stream(ByteSource& source, ByteSink& sink, const FileConversionOptions& options) {
    FileConverter converter(source, sink, options);
    converter.start();
    return converter.finish();
}

}  // namespace tavo::files
