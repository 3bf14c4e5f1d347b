#pragma once
// A source and a sink in memory for the file converter's tests and fuzz
// target: the source hands out a document in uneven pieces (and can fail
// part way), the sink collects the bytes (and can run out of room).

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "src/files/byte_sink.hpp"
#include "src/files/byte_source.hpp"

namespace tavotest {

class MemorySource final : public tavo::files::ByteSource {
public:
    // Reads of at most `max_read` bytes, of sizes drawn from `seed`; fails with
    // `error` once `fail_at` bytes are read.
    MemorySource(std::string_view doc, std::uint64_t seed, std::size_t max_read = 97,
                 std::size_t fail_at = SIZE_MAX, int error = 0)
        : doc_(doc), rng_(seed), max_read_(max_read == 0 ? 1 : max_read), fail_at_(fail_at), error_(error) {}

    // Lets the source be read again, as a regular file can be.
    void allow_rewind() noexcept { rewindable_ = true; }
    bool can_rewind() const noexcept override { return rewindable_; }
    tavo::Expected<void, tavo::files::IoError> rewind(std::uint64_t position) override {
        if (!rewindable_ || position > doc_.size()) return tavo::unexpected(tavo::files::IoError{ESPIPE});
        at_ = static_cast<std::size_t>(position);
        ++rewinds_;
        return {};
    }
    int rewinds() const noexcept { return rewinds_; }
    tavo::Expected<std::size_t, tavo::files::IoError> read_at(std::uint64_t position, char* into,
                                                             std::size_t n) override {
        if (!rewindable_) return tavo::unexpected(tavo::files::IoError{ESPIPE});
        if (position >= fail_at_) return tavo::unexpected(tavo::files::IoError{error_});
        if (position >= doc_.size()) return std::size_t{0};
        std::size_t take = std::min<std::size_t>(n, doc_.size() - static_cast<std::size_t>(position));
        take = std::min<std::size_t>({take, fail_at_ - static_cast<std::size_t>(position), max_read_});
        std::memcpy(into, doc_.data() + position, take);
        return take;
    }
    tavo::Expected<std::size_t, tavo::files::IoError> read(char* into, std::size_t n,
                                                          const std::atomic<bool>& cancelled) override {
        if (cancelled.load()) return std::size_t{0};
        if (at_ >= fail_at_) return tavo::unexpected(tavo::files::IoError{error_});
        std::size_t take = std::min<std::size_t>({n, doc_.size() - at_, 1 + rng_() % max_read_});
        take = std::min(take, fail_at_ - at_);
        std::memcpy(into, doc_.data() + at_, take);
        at_ += take;
        return take;
    }

private:
    std::string_view doc_;
    std::mt19937_64 rng_;
    std::size_t max_read_;
    std::size_t at_ = 0;
    std::size_t fail_at_;
    int error_;
    bool rewindable_ = false;
    int rewinds_ = 0;
};

class MemorySink final : public tavo::files::ByteSink {
public:
    explicit MemorySink(std::size_t limit = SIZE_MAX) : limit_(limit) {}
    tavo::Expected<void, tavo::files::IoError> write(const std::uint8_t* bytes, std::size_t n) override {
        if (bytes_.size() + n > limit_) return tavo::unexpected(tavo::files::IoError{ENOSPC});
        bytes_.append(reinterpret_cast<const char*>(bytes), n);
        return {};
    }
    const std::string& bytes() const noexcept { return bytes_; }

private:
    std::string bytes_;
    std::size_t limit_;
};

}  // namespace tavotest
