#pragma once
// Text bytes eight (or four) at a time: loads that never read outside the
// given bytes, tests for ASCII digits and the value of a word of digits, with
// no branch per byte. The integer, decimal and read-around forms build on
// these.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "src/text/always_inline.hpp"

namespace tavo::text::detail {

using uchar = unsigned char;

// A "word" is 8 text bytes loaded so that the byte at the lowest address is the
// lowest byte of the integer, whatever the host byte order.
inline std::uint64_t load8(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

inline std::uint64_t load4(const char* p) noexcept {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    return w;
}

inline std::uint64_t load2(const char* p) noexcept {
    return static_cast<std::uint64_t>(static_cast<uchar>(p[0])) |
           static_cast<std::uint64_t>(static_cast<uchar>(p[1])) << 8;
}

constexpr std::uint64_t kZeros8 = 0x3030303030303030ULL;

// The n (1 to 8) bytes at p as a word, placed at its top and padded below with
// '0' bytes, so the padding adds leading zeros and leaves the value alone.
// Reads only [p, p + n), with two overlapping loads instead of a byte loop.
TAVO_ALWAYS_INLINE std::uint64_t load_digits_padded(const char* p, std::size_t n) noexcept {
    if (n == 8) return load8(p);
    std::uint64_t x;
    if (n >= 4) {
        x = load4(p) | load4(p + n - 4) << (8 * (n - 4));
    } else if (n >= 2) {
        x = load2(p) | load2(p + n - 2) << (8 * (n - 2));
    } else {
        x = static_cast<uchar>(p[0]);
    }
    const unsigned shift = static_cast<unsigned>(8 * (8 - n));  // 8 to 56
    return (x << shift) | (kZeros8 >> (64 - shift));
}

// True when all bytes of the word (4 or 8) are ASCII digits. A byte at 0xFA
// or above carries into its neighbour when 6 is added, but its own high nibble
// already fails.
template <class Word>
inline bool all_digits(Word w) noexcept {
    constexpr Word kBytes = static_cast<Word>(~Word{0} / 0xFF);  // 0x01 in every byte
    return ((w & (kBytes * 0xF0)) | (((w + kBytes * 0x06) & (kBytes * 0xF0)) >> 4)) == kBytes * 0x33;
}

inline bool all_digits8(std::uint64_t w) noexcept { return all_digits(w); }

// The value of eight ASCII digits, first digit most significant: pairs, then
// quads, then the whole; three multiplies and no branch.
TAVO_ALWAYS_INLINE std::uint32_t value8(std::uint64_t w) noexcept {
    // Each step multiplies by (10^k << s) + 1, which adds every lane times
    // 10^k into the lane above; the shift brings the sums down.
    w = ((w & 0x0F0F0F0F0F0F0F0FULL) * ((10ULL << 8) + 1)) >> 8;  // even bytes: 10 * d[i] + d[i + 1]
    w = ((w & 0x00FF00FF00FF00FFULL) * ((100ULL << 16) + 1)) >> 16;  // even 16-bit lanes: four digits
    w = ((w & 0x0000FFFF0000FFFFULL) * ((10000ULL << 32) + 1)) >> 32;  // all eight digits
    return static_cast<std::uint32_t>(w);
}

// The same for four ASCII digits in a 32-bit word: pairs, then the whole.
TAVO_ALWAYS_INLINE std::uint32_t value4(std::uint32_t w) noexcept {
    w = ((w & 0x0F0F0F0Fu) * ((10u << 8) + 1)) >> 8;
    w = ((w & 0x00FF00FFu) * ((100u << 16) + 1)) >> 16;
    return w & 0xFFFFu;
}

inline bool is_digit(char c) noexcept { return static_cast<uchar>(c - '0') < 10; }

inline constexpr std::uint64_t kPow10[20] = {1ULL,
                                             10ULL,
                                             100ULL,
                                             1000ULL,
                                             10000ULL,
                                             100000ULL,
                                             1000000ULL,
                                             10000000ULL,
                                             100000000ULL,
                                             1000000000ULL,
                                             10000000000ULL,
                                             100000000000ULL,
                                             1000000000000ULL,
                                             10000000000000ULL,
                                             100000000000000ULL,
                                             1000000000000000ULL,
                                             10000000000000000ULL,
                                             100000000000000000ULL,
                                             1000000000000000000ULL,
                                             10000000000000000000ULL};

// The bytes at p, up to 8 of them but never past end, as a word; bytes past
// end are zero (a non-digit). Reads only [p, min(p + 8, end)).
TAVO_ALWAYS_INLINE std::uint64_t load_upto8(const char* p, std::size_t n) noexcept {
    if (n >= 8) return load8(p);
    if (n >= 4) return load4(p) | load4(p + n - 4) << (8 * (n - 4));
    if (n >= 2) return load2(p) | load2(p + n - 2) << (8 * (n - 2));
    return n == 1 ? static_cast<uchar>(p[0]) : 0;
}

// A word whose byte is non-zero where w's byte is not an ASCII digit. Exact up
// to and including the first non-digit byte: only a non-digit at 0xFA or above
// carries, and only into the bytes after it.
inline std::uint64_t nondigit_bytes(std::uint64_t w) noexcept {
    const std::uint64_t x = w ^ kZeros8;  // digits become 0 to 9
    return (x & 0xF0F0F0F0F0F0F0F0ULL) | ((x + 0x0606060606060606ULL) & 0x1010101010101010ULL);
}

}  // namespace tavo::text::detail
