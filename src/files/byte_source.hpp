#pragma once
// Where the file converter's input comes from: bytes in order, as they arrive.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "src/files/io_error.hpp"
#include "tavo/result.hpp"

namespace tavo::files {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to `n` (at least 1) bytes into `into`; 0 at the end of the input.
    // Returns early, with whatever it has (0 included), once `cancelled` is set,
    // so a conversion can stop while its input is slow to arrive.
    virtual tavo::Expected<std::size_t, IoError> read(char* into, std::size_t n,
                                                      const std::atomic<bool>& cancelled) = 0;
    // Whether the input can be read again: then rewind() goes back to
    // `position` bytes from where the first read began.
    virtual bool can_rewind() const noexcept { return false; }
    virtual tavo::Expected<void, IoError> rewind(std::uint64_t /*position*/) { return tavo::unexpected(IoError{0}); }
    // Where the input can be read again: up to `n` bytes from `position`
    // (counted as for rewind()), 0 at the end, without moving where read()
    // goes on; several threads may call it at once.
    virtual tavo::Expected<std::size_t, IoError> read_at(std::uint64_t /*position*/, char* /*into*/,
                                                         std::size_t /*n*/) {
        return tavo::unexpected(IoError{0});
    }
};

// A file descriptor: a regular file, a pipe, a socket or a terminal. Waits for
// input in steps of a tenth of a second, so that cancelling is seen in time.
// A regular file can be rewound (to its offset when the source was made plus
// the position). The descriptor stays the caller's.
class FdSource final : public ByteSource {
public:
    explicit FdSource(int fd) noexcept;
    tavo::Expected<std::size_t, IoError> read(char* into, std::size_t n,
                                              const std::atomic<bool>& cancelled) override;
    bool can_rewind() const noexcept override { return start_ >= 0; }
    tavo::Expected<void, IoError> rewind(std::uint64_t position) override;
    tavo::Expected<std::size_t, IoError> read_at(std::uint64_t position, char* into, std::size_t n) override;

private:
    int fd_;
    long long start_ = -1;  // the offset of the first byte, for a regular file
};

}  // namespace tavo::files
