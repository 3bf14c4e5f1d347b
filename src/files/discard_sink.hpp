#pragma once
// An output that keeps nothing: a dry run's, and a first reading's, which
// convert or read a whole document only for what they tell (its types, its
// counts, its report). The converter counts the bytes it writes itself.

#include <cstddef>
#include <cstdint>

#include "src/files/byte_sink.hpp"

namespace tavo::files {

class DiscardSink final : public ByteSink {
public:
    tavo::Expected<void, IoError> write(const std::uint8_t* /*bytes*/, std::size_t /*n*/) override { return {}; }
};

}  // namespace tavo::files
