// Slice sources: the slices of a decoded table, or of a file decoded as asked for.
#include "src/read_back/slice_source.hpp"

#include <algorithm>

#include <sched.h>
#include <unistd.h>

#include "src/read_back/table_views.hpp"

namespace tavo::read_back {

tavo::ReadResult<std::shared_ptr<const SliceData>> TableSlices::next() {
    if (next_ >= table_->slices.size()) return std::shared_ptr<const SliceData>();
    return table_->slices[next_++];
}

std::size_t usable_cpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

FileSlices::FileSlices(std::shared_ptr<const TavoBytes> source, ReadPlan plan, tavo::ReadOptions options) noexcept
    : source_(std::move(source)),
      plan_(std::move(plan)),
      options_(options),
      scanner_(source_->data(), source_->size(), options),
      reader_(source_->data(), source_->size(), options) {
    if (plan_.threads == 0) plan_.threads = 1;
}

tavo::ReadResult<std::unique_ptr<FileSlices>> FileSlices::open(std::shared_ptr<const TavoBytes> source, ReadPlan plan,
                                                               tavo::ReadOptions options) {
    std::unique_ptr<FileSlices> slices(new FileSlices(std::move(source), std::move(plan), options));
    if (auto lost = slices->source_->check_intact()) return tavo::unexpected(std::move(*lost));
    auto metadata = slices->scanner_.read_metadata();
    if (!metadata) return tavo::unexpected(std::move(metadata).error());
    slices->metadata_ = std::move(*metadata);
    if (!slices->scanner_.select_columns(std::vector<std::uint32_t>{})) {
        return tavo::unexpected(tavo::FormatError{0, "internal: no columns could not be selected"});
    }
    if (slices->plan_.columns) {
        for (const std::uint32_t j : *slices->plan_.columns) {
            if (j >= slices->metadata_.columns.size()) {
                return tavo::unexpected(tavo::FormatError{0, "column " + std::to_string(j) + " is out of range"});
            }
        }
    }
    if (slices->plan_.row_count && *slices->plan_.row_count == 0) slices->scanned_all_ = true;
    return slices;
}

FileSlices::~FileSlices() { stop_workers(); }

// The next slice the plan wants, found by the scanner; false when there is none.
bool FileSlices::scan(Job* job) {
    const std::uint64_t first = plan_.first_row;
    const std::uint64_t end = plan_.row_count ? first + *plan_.row_count : UINT64_MAX;
    while (!scanned_all_) {
        Job found;
        found.offset = scanner_.position();
        found.index = scanner_.slices_read();
        if (auto lost = source_->check_intact()) {
            // Found again by the decoder, which checks before it reads.
            scanned_all_ = true;
            found.scan_fault = std::move(*lost);
        } else {
            auto slice = scanner_.next_slice();
            if (!slice) {
                // The decoder meets this fault again, or one before it.
                scanned_all_ = true;
                found.scan_fault = std::move(slice).error();
            } else if (!*slice) {
                scanned_all_ = true;
                return false;
            } else {
                found.bytes = (*slice)->end - (*slice)->begin;
                const auto& counts = (*slice)->counts;
                if (plan_.columns) {
                    for (const std::uint32_t j : *plan_.columns) found.selected_bytes += counts[j].bytes;
                } else {
                    found.selected_bytes = found.bytes;
                }
                const std::uint64_t begin_row = row_;
                const std::uint64_t end_row = row_ + (*slice)->rows;
                row_ = end_row;
                if (end_row >= end) scanned_all_ = true;  // nothing after this slice is needed
                if (plan_.first_row != 0 || plan_.row_count) {
                    if (end_row <= first || begin_row >= end) continue;
                    const auto cut_begin = static_cast<std::uint32_t>(std::max(first, begin_row) - begin_row);
                    const auto cut_end = static_cast<std::uint32_t>(std::min(end, end_row) - begin_row);
                    if (cut_begin != 0 || cut_end != (*slice)->rows) found.rows.emplace(cut_begin, cut_end);
                }
            }
        }
        found.seq = made_++;
        *job = std::move(found);
        return true;
    }
    return false;
}

FileSlices::Outcome FileSlices::decode(const Job& job, tavo::TavoReader& reader) const {
    Outcome out;
    try {
        if (auto lost = source_->check_intact()) {
            out.result.emplace(tavo::unexpected(std::move(*lost)));
            return out;
        }
        reader.resume(metadata_, job.offset, job.index);
        (void)reader.select_columns(plan_.columns);  // checked in open()
        auto slice = reader.next_slice();
        if (!slice) {
            out.result.emplace(tavo::unexpected(std::move(slice).error()));
        } else if (job.scan_fault) {
            // Not reached: decoding checks what the scanner checks, and more.
            out.result.emplace(tavo::unexpected(*job.scan_fault));
        } else if (!*slice) {
            out.result.emplace(std::shared_ptr<const SliceData>());
        } else {
            tavo::DecodedSlice decoded = std::move(**slice);
            if (job.rows) decoded = cut_rows(decoded, job.rows->first, job.rows->second);
            out.result.emplace(std::make_shared<const SliceData>(SliceData{source_, std::move(decoded)}));
        }
    } catch (...) {
        out.result.reset();
        out.thrown = std::current_exception();
    }
    return out;
}

tavo::ReadResult<std::shared_ptr<const SliceData>> FileSlices::hand_out(const Job& job, Outcome outcome) {
    if (outcome.thrown) {
        stop_workers();
        thrown_ = outcome.thrown;
        std::rethrow_exception(thrown_);
    }
    auto result = std::move(*outcome.result);
    if (result && *result) {
        // Decoded ahead, perhaps before the file was cut: its values may be read
        // in place, so it is checked again when it is handed out.
        if (auto lost = source_->check_intact()) result = tavo::unexpected(std::move(*lost));
    }
    if (!result) {
        failed_ = result.error();
        stop_workers();
        scanned_all_ = true;
        return result;
    }
    // Everything before this slice has been decoded and is not needed again.
    if (job.offset > released_) {
        source_->release_range(released_, job.offset);
        released_ = job.offset;
    }
    return result;
}

tavo::ReadResult<std::shared_ptr<const SliceData>> FileSlices::next() {
    if (failed_) return tavo::unexpected(*failed_);
    if (thrown_) std::rethrow_exception(thrown_);
    if (plan_.threads <= 1 || inline_only_) {
        Job job;
        if (!scan(&job)) return std::shared_ptr<const SliceData>();
        return hand_out(job, decode(job, reader_));
    }
    if (workers_.empty()) {
        // Threads only once there are two slices to decode.
        if (!first_) {
            Job job;
            if (!scan(&job)) return std::shared_ptr<const SliceData>();
            workers_wanted_ = workers_for(job);
            if (workers_wanted_ == 0) {
                inline_only_ = true;
                return hand_out(job, decode(job, reader_));
            }
            constexpr std::size_t kHugePage = std::size_t{2} << 20;
            worker_block_ =
                std::clamp((job.bytes + kHugePage - 1) / kHugePage * kHugePage, kHugePage, options_.arena_block_size);
            first_ = std::move(job);
        }
        Job second;
        if (!scan(&second)) {
            if (!first_) return std::shared_ptr<const SliceData>();
            Job job = std::move(*first_);
            first_.reset();
            return hand_out(job, decode(job, reader_));
        }
        {
            std::lock_guard<std::mutex> hold(mutex_);
            queue_.push_back(std::move(*first_));
            queue_.push_back(std::move(second));
            in_flight_ = 2;
        }
        first_.reset();
        try {
            start_workers();
        } catch (...) {
            thrown_ = std::current_exception();
            throw;
        }
    }
    // Keep up to threads + 2 slices ahead of the caller.
    const std::size_t window = workers_wanted_ + 2;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (in_flight_ >= window) break;
        }
        Job job;
        if (!scan(&job)) break;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            queue_.push_back(std::move(job));
            ++in_flight_;
        }
        work_ready_.notify_one();
    }
    std::unique_lock<std::mutex> hold(mutex_);
    if (in_flight_ == 0) return std::shared_ptr<const SliceData>();
    if (!queue_.empty() && queue_.front().seq == next_seq_) {
        // No worker has taken the slice wanted now: decode it here rather than wait.
        Job job = std::move(queue_.front());
        queue_.pop_front();
        hold.unlock();
        Outcome outcome = decode(job, reader_);
        hold.lock();
        ++next_seq_;
        --in_flight_;
        hold.unlock();
        return hand_out(job, std::move(outcome));
    }
    job_done_.wait(hold, [&] { return done_.count(next_seq_) != 0; });
    auto node = done_.extract(next_seq_);
    ++next_seq_;
    --in_flight_;
    hold.unlock();
    return hand_out(node.mapped().first, std::move(node.mapped().second));
}

std::size_t FileSlices::workers_for(const Job& first) const noexcept {
    if (plan_.threads <= 1) return 0;
    if (plan_.threaded_bytes == 0) return plan_.threads;
    if (first.bytes == 0 || first.selected_bytes < plan_.threaded_bytes) return 0;
    // No more workers than the slices after the first: as many as the rest of
    // the file holds if they are the first one's size.
    const std::size_t after = source_->size() - first.offset - first.bytes;
    return std::min(plan_.threads, (after + first.bytes - 1) / first.bytes);
}

void FileSlices::start_workers() {
    const std::size_t n = workers_wanted_;
    workers_.reserve(n);
    try {
        for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
        // Fewer threads than asked for still decode every slice; none at all is
        // a failure the caller sees.
        if (workers_.empty()) throw;
    }
}

void FileSlices::work() {
    // Each worker holds a block of its own: blocks about a slice's size keep
    // the memory of many workers near that of the slices in flight.
    tavo::ReadOptions options = options_;
    options.arena_block_size = worker_block_;
    // Huge pages only on the calling thread: a fresh one can take milliseconds
    // to back, and threads that each fault their own in at once are as slow as
    // the slowest of them; 4 KiB pages faulted on many threads side by side
    // cost the same every time.
    options.arena_huge_pages = false;
    tavo::TavoReader reader(source_->data(), source_->size(), options);
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            work_ready_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        Outcome outcome = decode(job, reader);
        {
            std::lock_guard<std::mutex> hold(mutex_);
            const std::size_t seq = job.seq;
            done_.emplace(seq, std::make_pair(std::move(job), std::move(outcome)));
        }
        job_done_.notify_all();
    }
}

void FileSlices::stop_workers() noexcept {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    std::lock_guard<std::mutex> hold(mutex_);
    queue_.clear();
    done_.clear();
    in_flight_ = 0;
}

}  // namespace tavo::read_back
