#pragma once
// The bytes of one TAVO file and whatever keeps them alive (a bytes object of
// the interpreter, or a mapping of the file). Decoded slices read their
// fixed-width values in place, so they share ownership of their source.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tavo/reader/format_error.hpp"

namespace tavo::read_back {

class TavoBytes {
public:
    TavoBytes(const TavoBytes&) = delete;
    TavoBytes& operator=(const TavoBytes&) = delete;
    virtual ~TavoBytes() = default;

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

    // Tells the system that [begin, end) of the source will not be read again
    // soon, so its memory can be given back (a mapped file's pages are read again
    // from the file if it is). Does nothing for memory the source does not map.
    virtual void release_range(std::size_t begin, std::size_t end) const noexcept {
        (void)begin;
        (void)end;
    }

    // A fault when the bytes are no longer all there: a mapped file cut short by
    // another process, whose lost pages would end the process (SIGBUS) if read.
    // Called before anything is decoded from the source.
    virtual std::optional<tavo::FormatError> check_intact() const { return std::nullopt; }

protected:
    TavoBytes(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace tavo::read_back
