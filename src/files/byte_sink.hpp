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
class FdSink final : public ByteSink {
public:
    explicit FdSink(int fd) noexcept : fd_(fd) {}
    tavo::Expected<void, IoError> write(const std::uint8_t* bytes, std::size_t n) override;

private:
    int fd_;
};

}  // namespace tavo::files
