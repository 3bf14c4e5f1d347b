#pragma once
// Where the file converter's output goes: bytes in order.

#include <cstddef>
#include <cstdint>

#include "src/files/io_error.hpp"
#include "tavo/result.hpp"

namespace tavo::files {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes all `n` bytes, or fails.
    virtual tavo::Expected<void, IoError> write(const std::uint8_t* bytes, std::size_t n) = 0;
};

// A file descriptor; it stays the caller's.
//
// With `reserve`, a new file (regular, empty, at offset 0, not appending) has
// its room on the disk reserved ahead of the writing, in steps of
// kReserveStep (fallocate, its size kept): the copies into the system's cache
// then find their blocks allocated, instead of reserving each one as it comes,
// which makes them about half again as fast. What is reserved beyond the bytes
// written is given back when the sink is destroyed (a truncation to the size
// the file has), so the file ends as if it had been written plainly. Where the
// file system cannot reserve (or the disk is full), the file is written
// plainly from there on.
class FdSink final : public ByteSink {
public:
    static constexpr std::uint64_t kReserveStep = std::uint64_t{64} << 20;

    explicit FdSink(int fd, bool reserve = false) noexcept;
    FdSink(const FdSink&) = delete;
    FdSink& operator=(const FdSink&) = delete;
    ~FdSink() override;
    tavo::Expected<void, IoError> write(const std::uint8_t* bytes, std::size_t n) override;

    // Bytes reserved beyond those written, so far.
    std::uint64_t reserved() const noexcept { return reserved_; }

private:
    int fd_;
    bool reserving_ = false;
    std::uint64_t written_ = 0;   // bytes given to write(), while reserving
    std::uint64_t reserved_ = 0;  // the file's room reserved from its start
};

}  // namespace tavo::files
