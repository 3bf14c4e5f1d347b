// RowQueue: rows read ahead of their chunk (the sample), in page blocks.
#include "src/convert/row_queue.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "src/memory/page_block.hpp"

namespace tavo::convert {

using memory::allocate_page_block;
using memory::free_page_block;

RowQueue::~RowQueue() { free_page_block(reinterpret_cast<std::byte*>(cells_)); }

ReadStatus RowQueue::fill(std::uint64_t n) {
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
            status = reader_.read_columns(cells_ + head_ + count_, capacity_, width_, arena_, want, delivered);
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

// Room for more rows behind the queued ones: moves the queued rows to the front
// of each column, into larger storage when they fill it (at most `target` rows
// are asked for in this fill, so the storage grows geometrically without
// overshooting that by much).
void RowQueue::make_room(std::uint64_t target) {
    if (head_ != 0) {
        for (std::size_t c = 0; c < width_; ++c) {
            std::string_view* column = cells_ + c * capacity_;
            std::memmove(static_cast<void*>(column), column + head_, count_ * sizeof(std::string_view));
        }
        head_ = 0;
        return;
    }
    std::size_t next = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(capacity_ * std::uint64_t{2}, 64), target));
    if (next <= count_) next = count_ + 1;
    if (next > SIZE_MAX / sizeof(std::string_view) / width_) throw std::bad_alloc();
    // Whole huge pages once large, where asked for (a wide table's sample is
    // megabytes of views).
    std::size_t bytes = next * width_ * sizeof(std::string_view);
    auto* grown = reinterpret_cast<std::string_view*>(allocate_page_block(bytes, pages_));
    if (count_ != 0) {
        for (std::size_t c = 0; c < width_; ++c) {
            std::memcpy(static_cast<void*>(grown + c * next), cells_ + c * capacity_ + head_,
                        count_ * sizeof(std::string_view));
        }
    }
    free_page_block(reinterpret_cast<std::byte*>(cells_));
    cells_ = grown;
    capacity_ = next;
    head_ = 0;
}

}  // namespace tavo::convert
