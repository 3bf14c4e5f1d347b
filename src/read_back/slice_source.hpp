#pragma once
// Slices one after another: those of a decoded table, or those of a file decoded
// as they are asked for, on one thread or several.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "src/read_back/table_data.hpp"
#include "tavo/reader/format_error.hpp"
#include "tavo/reader/tavo_reader.hpp"

namespace tavo::read_back {

class SliceSource {
public:
    virtual ~SliceSource() = default;
    // The next slice, nullptr after the last one, or the file's fault.
    virtual tavo::ReadResult<std::shared_ptr<const SliceData>> next() = 0;
};

// The slices of a table already decoded.
class TableSlices final : public SliceSource {
public:
    explicit TableSlices(std::shared_ptr<const TableData> table) noexcept : table_(std::move(table)) {}
    tavo::ReadResult<std::shared_ptr<const SliceData>> next() override;

private:
    std::shared_ptr<const TableData> table_;
    std::size_t next_ = 0;
};

// What to read of a file.
struct ReadPlan {
    // The columns to decode (indices into the file's columns, each at most
    // once, in the order wanted); nothing for every column.
    std::optional<std::vector<std::uint32_t>> columns;
    // Only the rows [first_row, first_row + row_count): the slices before them
    // are passed over with their columns skipped (TavoReader::select_columns),
    // those after them not read at all, and the slices at the two edges cut to
    // the rows asked for.
    std::uint64_t first_row = 0;
    std::optional<std::uint64_t> row_count;
    // Threads that decode slices at most (1: the calling thread alone), when
    // the first slice's selected columns span at least `threaded_bytes` (less
    // is decoded in less time than handing it over takes), and no more than
    // the slices after the first (as many as the file holds if they are the
    // first one's size). 0: `threads` whatever the size.
    std::size_t threads = 1;
    std::size_t threaded_bytes = std::size_t{256} << 10;
};

// A file's slices, decoded as they are asked for, as a ReadPlan says.
//
// With one thread each call decodes the next slice. With more, the calling
// thread finds where the slices are (a pass that skips every column) and hands
// them to worker threads, at most threads + 2 slices ahead of the caller, and
// hands them out in file order: memory stays bounded by a few slices. The
// workers start with the second slice, so a file of one slice is decoded on the
// calling thread alone, as are slices whose selected columns span less than
// ReadPlan::threaded_bytes. The failure handed out is the one a single reader
// following the plan would meet first.
//
// The pages of the source before the slice last handed out are given back to
// the system (values read in place stay valid; their pages are read again from
// the file if used). The workers touch nothing but the source's bytes and
// their own memory.
class FileSlices final : public SliceSource {
public:
    // `metadata` is the whole file's (decode_metadata); `source` is read from
    // the start again to find the first slice.
    static tavo::ReadResult<std::unique_ptr<FileSlices>> open(std::shared_ptr<const TavoBytes> source,
                                                              ReadPlan plan = {}, tavo::ReadOptions options = {});
    ~FileSlices() override;
    FileSlices(const FileSlices&) = delete;
    FileSlices& operator=(const FileSlices&) = delete;

    tavo::ReadResult<std::shared_ptr<const SliceData>> next() override;

    const tavo::FileMetadata& metadata() const noexcept { return metadata_; }

private:
    struct Job {
        std::size_t seq = 0;
        std::size_t offset = 0;          // of the slice's section marker
        std::size_t bytes = 0;           // the slice's size, when the scanner read it whole
        std::size_t selected_bytes = 0;  // those of its columns the plan selects
        std::size_t index = 0;           // the slice's number in the file
        std::optional<std::pair<std::uint32_t, std::uint32_t>> rows;  // cut to these rows
        std::optional<tavo::FormatError> scan_fault;                  // what the pass that found it met there
    };
    struct Outcome {
        std::optional<tavo::ReadResult<std::shared_ptr<const SliceData>>> result;
        std::exception_ptr thrown;
    };

    FileSlices(std::shared_ptr<const TavoBytes> source, ReadPlan plan, tavo::ReadOptions options) noexcept;

    bool scan(Job* job);
    Outcome decode(const Job& job, tavo::TavoReader& reader) const;
    tavo::ReadResult<std::shared_ptr<const SliceData>> hand_out(const Job& job, Outcome outcome);
    // The workers to start after `first` (0: the calling thread alone).
    std::size_t workers_for(const Job& first) const noexcept;
    void start_workers();
    void work();
    void stop_workers() noexcept;

    std::shared_ptr<const TavoBytes> source_;
    ReadPlan plan_;
    tavo::ReadOptions options_;
    tavo::FileMetadata metadata_;
    tavo::TavoReader scanner_;  // finds the slices, skipping every column
    tavo::TavoReader reader_;   // decodes on the calling thread
    bool scanned_all_ = false;
    std::uint64_t row_ = 0;     // rows of the slices the scanner has passed
    std::size_t made_ = 0;      // jobs made
    std::size_t released_ = 0;  // source bytes before this offset were handed back
    std::optional<tavo::FormatError> failed_;  // handed out; every later call repeats it
    std::exception_ptr thrown_;                // likewise, for what a decoder threw
    std::optional<Job> first_;                 // the first job, held until a second shows whether to start workers
    bool inline_only_ = false;                 // too little to decode for threads to pay
    std::size_t workers_wanted_ = 0;           // workers_for the first slice
    std::size_t worker_block_ = std::size_t{2} << 20;  // the workers' arena blocks

    // Shared with the workers, under mutex_.
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::deque<Job> queue_;
    std::map<std::size_t, std::pair<Job, Outcome>> done_;
    bool stopping_ = false;
    std::size_t in_flight_ = 0;  // jobs queued, being decoded or done but not handed out
    std::size_t next_seq_ = 0;   // the next job to hand out
    std::vector<std::thread> workers_;
};

// The usable CPUs of this process (at least 1).
std::size_t usable_cpus() noexcept;

}  // namespace tavo::read_back
