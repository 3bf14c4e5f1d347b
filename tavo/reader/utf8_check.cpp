#include "tavo/reader/utf8_check.hpp"

#include <cstring>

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
    while (i < size) {
        // Runs of ASCII, the common case for cells, go 16 (then 8) bytes at a time.
#if defined(__SSE2__)
        while (i + 16 <= size) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            if (_mm_movemask_epi8(v) != 0) break;
            i += 16;
        }
#endif
        while (i + 8 <= size) {
            std::uint64_t w;
            std::memcpy(&w, data + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= size) break;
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
