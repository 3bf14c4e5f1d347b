#pragma once
// Slices one after another: those of a decoded table, or those of a file decoded
// as they are asked for.

#include <cstddef>
#include <memory>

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

// A file's slices, decoded one at a time. Memory is bounded by one slice: the
// pages of the slices already decoded are handed back to the system (values
// read in place stay valid; their pages are read again from the file if used).
class FileSlices final : public SliceSource {
public:
    // Reads the header and the table metadata again, to find the first slice.
    static tavo::ReadResult<std::unique_ptr<FileSlices>> open(std::shared_ptr<const TavoBytes> source,
                                                              tavo::ReadOptions options = {});
    tavo::ReadResult<std::shared_ptr<const SliceData>> next() override;
    std::size_t slices_read() const noexcept { return reader_.slices_read(); }

private:
    FileSlices(std::shared_ptr<const TavoBytes> source, tavo::ReadOptions options) noexcept
        : source_(std::move(source)), reader_(source_->data(), source_->size(), options) {}

    std::shared_ptr<const TavoBytes> source_;
    tavo::TavoReader reader_;
    std::size_t released_ = 0;  // source bytes before this offset were handed back
};

}  // namespace tavo::read_back
