#include "tavo/reader/utf8_check.hpp"


#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavo {

namespace {

// Checks one multi-byte sequence at p (lead byte c >= 0x80); returns its length,
// or 0 when it is ill-formed.
inline std::size_t sequence_length(const std::uint8_t* p, std::size_t left) noexcept {
    const std::uint8_t c = p[0];
    auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 2) return 0;
        const std::uint8_t d = p[1];
        const bool second_ok = c == 0xE0   ? (d >= 0xA0 && d <= 0xBF)
                               : c == 0xED ? (d >= 0x80 && d <= 0x9F)
                                           : (d & 0xC0) == 0x80;
        return second_ok && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 2) return 0;
        const std::uint8_t d = p[1];
        const bool second_ok = c == 0xF0   ? (d >= 0x90 && d <= 0xBF)
                               : c == 0xF4 ? (d >= 0x80 && d <= 0x8F)
                                           : (d & 0xC0) == 0x80;
        return second_ok && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::size_t valid_utf8_prefix(const std::uint8_t* data, std::size_t size) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Blocks of 16 bytes: an all-ASCII block (the common case for cells) costs
    // one test; a block with other bytes is walked byte by byte to its end
    // (a sequence may run into the next block), and the next block is tested
    // again. Mixed text thus pays the walk only where it is not ASCII.
    while (i + 16 <= size) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (mask == 0) {
            i += 16;
            continue;
        }
        const std::size_t block_end = i + 16;
        i += static_cast<std::size_t>(__builtin_ctz(mask));
        while (i < block_end) {
            if (data[i] < 0x80) {
                ++i;
                continue;
            }
            const std::size_t n = sequence_length(data + i, size - i);
            if (n == 0) return i;
            i += n;
        }
    }
#endif
    while (i < size) {
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = sequence_length(data + i, size - i);
        if (n == 0) return i;
        i += n;
    }
    return size;
}

}  // namespace tavo
