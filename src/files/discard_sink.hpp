#pragma once
// An output that keeps nothing: a dry run's, which converts a whole document
// only for what the conversion tells (its types, its counts, its report).

#include <cstddef>
#include <cstdint>

#include "src/files/byte_sink.hpp"

namespace tavo::files {

class DiscardSink final : public ByteSink {
public:
    tavo::Expected<void, IoError> write(const std::uint8_t* /*bytes*/, std::size_t n) override {
        written_ += n;
        return {};
    }

    // Bytes given to write(), so far: the size the file would have.
    std::uint64_t written() const noexcept { return written_; }

private:
    std::uint64_t written_ = 0;
};

}  // namespace tavo::files
