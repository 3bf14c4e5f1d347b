#pragma once
// UTF-8 validation for the reader: names, metadata strings and string columns.

#include <cstddef>
#include <cstdint>

namespace tavo {

// Length of the longest valid UTF-8 prefix of [data, data + size): size when the
// whole range is valid, else the start of the first ill-formed sequence, which is
// the position the interpreter's UTF-8 decoder reports as the error's start.
// Overlong forms, surrogates and code points above U+10FFFF are ill-formed.
std::size_t valid_utf8_prefix(const std::uint8_t* data, std::size_t size) noexcept;

}  // namespace tavo
