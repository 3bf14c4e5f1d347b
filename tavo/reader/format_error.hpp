#pragma once
// A malformed or truncated TAVO file: where the reader stopped and why.

#include <cstddef>
#include <string>

#include "tavo/result.hpp"

namespace tavo {

struct FormatError {
    std::size_t offset = 0;  // byte of the file at which the problem was found
    std::string reason;      // e.g. "table slice 0, column 0: truncated values: ..."

    // "invalid TAVO file at byte 95: <reason>"
    std::string message() const;
};

template <class T>
using ReadResult = Expected<T, FormatError>;

}  // namespace tavo
