#pragma once
// Strict UTF-8 validation: the length of the longest valid prefix of a byte run.
//
// Valid means well-formed in the sense of the Unicode standard: no overlong forms
// (C0, C1, E0 80..9F, F0 80..8F), no surrogates (ED A0..BF), nothing above
// U+10FFFF (F4 90.., F5..FF), no stray continuation bytes and no sequence cut
// short by the end of the run.
//
// valid_prefix() is the one used in production: it skips ASCII 64 and 16 bytes at
// a time (one OR and one movemask per block) and runs the exact per-sequence
// decoder only on non-ASCII stretches. valid_prefix_scalar() is the plain byte
// loop it must agree with; the tests compare the two on generated inputs.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

namespace csvtavo::utf8 {

// Bytes of the well-formed sequence starting at p[0] (1 to 4), or 0 when the
// sequence starting there is invalid or truncated by `avail` (avail >= 1).
inline std::size_t sequence_length(const std::uint8_t* p, std::size_t avail) noexcept {
    const std::uint8_t b = p[0];
    if (b < 0x80) return 1;
    if (b < 0xC2) return 0;  // continuation byte, or overlong C0/C1 lead
    if (b < 0xE0) {
        return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
    }
    if (b < 0xF0) {
        if (avail < 2) return 0;
        const std::uint8_t lo = b == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F is overlong
        const std::uint8_t hi = b == 0xED ? 0x9F : 0xBF;  // ED A0..BF are surrogates
        if (p[1] < lo || p[1] > hi) return 0;
        return avail >= 3 && (p[2] & 0xC0) == 0x80 ? 3 : 0;
    }
    if (b < 0xF5) {
        if (avail < 2) return 0;
        const std::uint8_t lo = b == 0xF0 ? 0x90 : 0x80;  // F0 80..8F is overlong
        const std::uint8_t hi = b == 0xF4 ? 0x8F : 0xBF;  // F4 90.. is above U+10FFFF
        if (p[1] < lo || p[1] > hi) return 0;
        if (avail < 3 || (p[2] & 0xC0) != 0x80) return 0;
        return avail >= 4 && (p[3] & 0xC0) == 0x80 ? 4 : 0;
    }
    return 0;  // F5..FF never occur
}

// Reference: one sequence at a time.
inline std::size_t valid_prefix_scalar(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        const std::size_t len = sequence_length(p + i, n - i);
        if (len == 0) return i;
        i += len;
    }
    return n;
}

// Bit i set: byte i of the 16 has its high bit set.
inline unsigned high_bits16(const std::uint8_t* p) noexcept {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

inline std::size_t valid_prefix(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = 0;
    for (;;) {
        // ASCII runs: 64 bytes per step, then 16.
        while (n - i >= 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
            if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
            i += 64;
        }
        unsigned mask = 0;
        while (n - i >= 16) {
            mask = high_bits16(p + i);
            if (mask != 0) break;
            i += 16;
        }
        if (mask != 0) {
            i += static_cast<std::size_t>(__builtin_ctz(mask));
        } else {
            while (i < n && p[i] < 0x80) ++i;
            if (i == n) return n;
        }
        // p[i] is non-ASCII: decode sequences exactly until ASCII comes back.
        do {
            const std::size_t len = sequence_length(p + i, n - i);
            if (len == 0) return i;
            i += len;
        } while (i < n && p[i] >= 0x80);
        if (i == n) return n;
    }
}

inline std::size_t valid_prefix(const char* p, std::size_t n) noexcept {
    return valid_prefix(reinterpret_cast<const std::uint8_t*>(p), n);
}
inline std::size_t valid_prefix_scalar(const char* p, std::size_t n) noexcept {
    return valid_prefix_scalar(reinterpret_cast<const std::uint8_t*>(p), n);
}

}  // namespace csvtavo::utf8
