// Reading and writing file descriptors for the file converter.

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/files/byte_sink.hpp"
#include "src/files/byte_source.hpp"

namespace tavo::files {

namespace {

// Larger requests gain nothing, and one call should stay short.
constexpr std::size_t kMaxRequest = std::size_t{1} << 30;
constexpr int kPollMilliseconds = 100;

}  // namespace

FdSource::FdSource(int fd) noexcept : fd_(fd) {
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at >= 0) start_ = static_cast<long long>(at);
        // The file is read once from start to end (twice at most).
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
}

tavo::Expected<std::size_t, IoError> FdSource::read_at(std::uint64_t position, char* into, std::size_t n) {
    if (start_ < 0) return tavo::unexpected(IoError{ESPIPE});
    if (n > kMaxRequest) n = kMaxRequest;
    for (;;) {
        const ssize_t got = ::pread(fd_, into, n, static_cast<off_t>(start_ + static_cast<long long>(position)));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        return tavo::unexpected(IoError{errno});
    }
}

tavo::Expected<void, IoError> FdSource::rewind(std::uint64_t position) {
    if (start_ < 0) return tavo::unexpected(IoError{ESPIPE});
    if (::lseek(fd_, static_cast<off_t>(start_ + static_cast<long long>(position)), SEEK_SET) < 0) {
        return tavo::unexpected(IoError{errno});
    }
    return {};
}

tavo::Expected<std::size_t, IoError> FdSource::read(char* into, std::size_t n, const std::atomic<bool>& cancelled) {
    if (n > kMaxRequest) n = kMaxRequest;
    for (;;) {
        if (cancelled.load(std::memory_order_relaxed)) return std::size_t{0};
        // Wait for input in short steps: a pipe or a socket may stay silent.
        // A regular file is always ready.
        pollfd ready{fd_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, kPollMilliseconds);
        if (polled < 0) {
            if (errno == EINTR) continue;
            // Some descriptors cannot be polled; reading them blocks instead.
        } else if (polled == 0) {
            continue;
        }
        const ssize_t got = ::read(fd_, into, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;  // non-blocking: poll again
        return tavo::unexpected(IoError{errno});
    }
}

FdSink::FdSink(int fd, bool reserve) noexcept : fd_(fd) {
    struct stat info;
    if (!reserve || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0) return;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_APPEND) != 0 || ::lseek(fd, 0, SEEK_CUR) != 0) return;
    reserving_ = true;
}

FdSink::~FdSink() {
    // The room reserved beyond the end goes back: a truncation to the size
    // the file has (whatever was written, a failed write included).
    struct stat info;
    if (reserved_ > written_ && ::fstat(fd_, &info) == 0) (void)::ftruncate(fd_, info.st_size);
}

tavo::Expected<void, IoError> FdSink::write(const std::uint8_t* bytes, std::size_t n) {
    if (reserving_) {
        if (written_ + n > reserved_) {
            const std::uint64_t more = std::max<std::uint64_t>(kReserveStep, written_ + n - reserved_);
            if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved_), static_cast<off_t>(more)) == 0) {
                reserved_ += more;
            } else {
                // Not supported here, or no room: written plainly from now on.
                reserving_ = false;
            }
        }
        written_ += n;
    }
    while (n > 0) {
        const ssize_t put = ::write(fd_, bytes, n > kMaxRequest ? kMaxRequest : n);
        if (put < 0) {
            if (errno == EINTR) continue;
            return tavo::unexpected(IoError{errno});
        }
        if (put == 0) return tavo::unexpected(IoError{EIO});
        bytes += put;
        n -= static_cast<std::size_t>(put);
    }
    return {};
}

}  // namespace tavo::files
