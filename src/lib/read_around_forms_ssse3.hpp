#pragma once
// The read-around integer and decimal forms (read_around_forms.hpp) with the
// digits converted by SSSE3 vector steps: the digit bytes of a cell are
// gathered by one byte shuffle into the last lanes of a vector, the decimal
// point squeezed out on the way, and two multiply-add steps and a pack turn
// sixteen digits into two eight-digit halves. The scalar forms need two word conversions, masks and
// a scaling multiply for the same.
//
// SSSE3 is not part of the x86-64 baseline: every function here carries the
// target attribute and may only run where the processor has SSSE3
// (has_ssse3()). They are called only from functions with the same attribute,
// which the column builder chooses at run time. Results are exactly those of the
// scalar forms, which every shape these do not cover is handed to.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/lib/always_inline.hpp"
#include "src/lib/digit_words.hpp"
#include "src/lib/integer_text.hpp"
#include "src/lib/read_around_forms.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define TAVO_HAVE_SSSE3_FORMS 1
#include <tmmintrin.h>
#define TAVO_TARGET_SSSE3 __attribute__((target("ssse3")))
#else
#define TAVO_HAVE_SSSE3_FORMS 0
#endif

namespace csvtavo {

// Whether the processor running this has SSSE3 (false off x86-64).
inline bool has_ssse3() noexcept {
#if TAVO_HAVE_SSSE3_FORMS
    // Also right when asked from a static initializer that runs before the
    // compiler's own processor probe.
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
#else
    return false;
#endif
}

#if TAVO_HAVE_SSSE3_FORMS
namespace text_detail {

// Byte-shuffle controls that gather the digits of a run of `int_len` digits, an
// optional point and `frac_len` digits (int_len + frac_len <= 16, all within
// the first 16 bytes) into the last int_len + frac_len lanes of a vector, the
// first digit lowest; every other lane becomes zero (a control byte with its
// top bit set).
struct DigitGather {
    alignas(16) std::uint8_t lanes[17][17][16];
};

consteval DigitGather make_digit_gather() {
    DigitGather g{};
    for (std::size_t int_len = 0; int_len <= 16; ++int_len) {
        for (std::size_t frac_len = 0; frac_len <= 16; ++frac_len) {
            const std::size_t count = int_len + frac_len;
            for (std::size_t lane = 0; lane < 16; ++lane) {
                std::uint8_t control = 0x80;
                if (count <= 16 && lane >= 16 - count) {
                    const std::size_t digit = lane - (16 - count);
                    // Past the integer digits, skip the point.
                    const std::size_t source = digit < int_len ? digit : digit + 1;
                    if (source < 16) control = static_cast<std::uint8_t>(source);
                }
                g.lanes[int_len][frac_len][lane] = control;
            }
        }
    }
    return g;
}

inline constexpr DigitGather kDigitGather = make_digit_gather();

// The value of the int_len + frac_len (at most 16) digits that the gather
// control for (int_len, frac_len) picks from `values`.
TAVO_ALWAYS_INLINE TAVO_TARGET_SSSE3 std::uint64_t gathered_value(__m128i values, std::size_t int_len,
                                                                 std::size_t frac_len) noexcept {
    const __m128i control =
        _mm_load_si128(reinterpret_cast<const __m128i*>(kDigitGather.lanes[int_len][frac_len]));
    const __m128i digits = _mm_shuffle_epi8(values, control);
    // Pairs (0 to 99), then quads (0 to 9999) in 32-bit lanes, packed to 16
    // bits (they fit), then eights (0 to 99999999) in the two lowest lanes.
    const __m128i pairs = _mm_maddubs_epi16(digits, _mm_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1));
    const __m128i quads = _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
    const __m128i packed = _mm_packs_epi32(quads, quads);
    const __m128i eights = _mm_madd_epi16(packed, _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
    const std::uint64_t both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(eights));
    return (both & 0xFFFFFFFFu) * 100000000ULL + (both >> 32);
}

// The value of the `len` (at most 19) ASCII digits at p: the last 16 by
// vector, the one to three before them from the word that ends where they end.
// Reads the 16 bytes before p + len - 16 and the 16 from there.
TAVO_ALWAYS_INLINE TAVO_TARGET_SSSE3 std::uint64_t run_value(const char* p, std::size_t len) noexcept {
    if (len <= 16) return gathered_value(digit_lanes(p).values, len, 0);
    const std::size_t head = len - 16;
    return value_before8(p + head, head) * 10000000000000000ULL + gathered_value(digit_lanes(p + head).values, 16, 0);
}

// parse_integer_ahead with vector digit conversion. An empty cell needs no test
// of its own: its first byte may be read, and n - 1 wraps whether or not that
// byte is a sign, which hands the empty text to the general form.
template <class Int, std::size_t MaxDigits>
TAVO_ALWAYS_INLINE TAVO_TARGET_SSSE3 bool parse_integer_ahead_ssse3(std::string_view text, Int& out) noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    const bool negative = take_sign(p, n);
    if (n - 1 < 16) [[likely]] {
        const DigitLanes lanes = digit_lanes(p);
        if ((lanes.nondigit & ((1u << n) - 1)) != 0) return false;
        return signed_value(gathered_value(lanes.values, n, 0), negative, out);
    }
    if (MaxDigits > 16 && n - 17 < 3) {
        // 17 to 19 digits: the last 16 by vector, the one to three before
        // them from the word that ends where they end.
        const std::size_t head = n - 16;
        const DigitLanes tail = digit_lanes(p + head);
        if ((tail.nondigit | (digit_lanes(p).nondigit & ((1u << head) - 1))) != 0) return false;
        const std::uint64_t magnitude =
            value_before8(p + head, head) * 10000000000000000ULL + gathered_value(tail.values, 16, 0);
        return signed_value(magnitude, negative, out);
    }
    return parse_integer_outlined<Int, MaxDigits>(text, out);
}

// parse_decimal_ahead with vector digit conversion.
template <class T>
TAVO_ALWAYS_INLINE TAVO_TARGET_SSSE3 bool parse_decimal_ahead_ssse3(std::string_view text, T& out) noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    if (n == 0) return false;
    const bool negative = take_sign(p, n);
    const DigitLanes lanes = digit_lanes(p);
    std::size_t frac_len = 0;
    std::size_t digits_end;
    std::uint64_t mantissa;
    if (n - 1 < 16) [[likely]] {
        // The digit runs: bytes from n on count as non-digits.
        const std::uint32_t nondigit = lanes.nondigit | (~std::uint32_t{0} << n);
        const std::size_t int_len = static_cast<std::size_t>(std::countr_zero(nondigit));
        const bool point = int_len < n && p[int_len] == '.';
        if (point) frac_len = static_cast<std::size_t>(std::countr_zero(nondigit >> (int_len + 1)));
        // No digit at all: "inf", "nan", ".", or no decimal text.
        if (int_len + frac_len == 0) [[unlikely]] return parse_decimal_outlined(text, out);
        digits_end = int_len + point + frac_len;  // at most n, so at most 16
        mantissa = gathered_value(lanes.values, int_len, frac_len);
    } else {
        if (n - 1 >= 32) [[unlikely]] return parse_decimal_outlined(text, out);
        const std::uint64_t nondigit = (std::uint64_t{digit_lanes(p + 16).nondigit} << 16 | lanes.nondigit) |
                                       (~std::uint64_t{0} << n);
        const std::size_t int_len = static_cast<std::size_t>(std::countr_zero(nondigit));
        const bool point = int_len < n && p[int_len] == '.';
        if (point) frac_len = static_cast<std::size_t>(std::countr_zero(nondigit >> (int_len + 1)));
        const std::size_t digit_count = int_len + frac_len;
        // No digit, or more than 19 (the integer would not be exact): the
        // general form.
        if (digit_count - 1 >= 19) [[unlikely]] return parse_decimal_outlined(text, out);
        digits_end = int_len + point + frac_len;
        if (digits_end <= 16) {
            mantissa = gathered_value(lanes.values, int_len, frac_len);
        } else {
            // The integer run scaled past the fraction run. One integer digit
            // (fractions such as 0.1234567890123456) needs no vector step.
            const std::uint64_t whole =
                int_len == 1 ? static_cast<std::uint64_t>(static_cast<uchar>(p[0]) - '0') : run_value(p, int_len);
            mantissa = whole * kPow10[frac_len] + run_value(p + int_len + 1, frac_len);
        }
    }
    return finish_ahead(p, n, digits_end, mantissa, frac_len, negative, text, out);
}

}  // namespace text_detail
#endif

}  // namespace csvtavo
