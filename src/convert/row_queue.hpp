#pragma once
// Rows read ahead of the chunk they belong to: the sample that column types are
// inferred from, held until it is written like any other rows.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/memory/cell_arena.hpp"
#include "src/text/cell_column.hpp"
#include "src/csv/csv_reader.hpp"
#include "src/csv/field_buffer.hpp"

namespace tavo::convert {

using csv::CsvReader;
using csv::FieldBuffer;
using csv::ReadStatus;
using memory::CellArena;
using memory::ScratchPages;
using text::CellColumn;

// The queued rows are held column-major from when they are read until they are
// written: column c of queued row r is cells_[c * capacity_ + head_ + r], so
// inference reads a column's cells contiguously. Cells point into the document,
// or into the arena for the few that had to be unescaped.
class RowQueue {
public:
    RowQueue(CsvReader& reader, std::size_t width, ScratchPages pages = ScratchPages::Small)
        : reader_(reader), width_(width), pages_(pages), arena_(pages) {}
    RowQueue(const RowQueue&) = delete;
    RowQueue& operator=(const RowQueue&) = delete;
    ~RowQueue();

    std::size_t size() const noexcept { return count_; }
    std::size_t width() const noexcept { return width_; }
    // Column c of the first `n` queued rows.
    CellColumn column(std::size_t c, std::size_t n) const noexcept { return column(c, 0, n); }
    // Column c of `n` queued rows from row `first`.
    CellColumn column(std::size_t c, std::size_t first, std::size_t n) const noexcept {
        if (n == 0) return CellColumn();
        return CellColumn(cells_ + c * capacity_ + head_ + first, n);
    }

    // Column c of the queued rows, to change in place.
    std::string_view* cells(std::size_t c) noexcept { return cells_ + c * capacity_ + head_; }

    // Reads up to `n` more records onto the back of the queue, each normalised to
    // `width` cells: missing fields become empty cells, extra fields are dropped.
    ReadStatus fill(std::uint64_t n);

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
    void make_room(std::uint64_t target);

    CsvReader& reader_;
    std::size_t width_;
    FieldBuffer scratch_;  // rows of a table without columns
    ScratchPages pages_;
    CellArena arena_;
    std::string_view* cells_ = nullptr;
    std::size_t capacity_ = 0;  // rows per column in cells_
    std::size_t head_ = 0;      // first queued row
    std::size_t count_ = 0;     // queued rows
    bool ended_ = false;
};

}  // namespace tavo::convert
