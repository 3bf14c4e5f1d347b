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
#include <limits>
#include <string_view>
#include <type_traits>

#include "src/text/always_inline.hpp"
#include "src/text/digit_words.hpp"
#include "src/text/integer_text.hpp"
#include "src/text/read_around_forms.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define TAVO_HAVE_SSSE3_FORMS 1
#include <tmmintrin.h>
#define TAVO_TARGET_SSSE3 __attribute__((target("ssse3")))
#else
#define TAVO_HAVE_SSSE3_FORMS 0
#endif

namespace tavo::text {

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
namespace detail {

// The shuffle control that gathers the digits among the first `bytes` bytes,
// less the point at `point` (none when point >= bytes), into the last lanes,
// the first digit lowest, every other lane zero (a control byte with its top
// bit set); so are the lanes of digits from byte 16 on, and all of them when
// there are more than 16 digits.
consteval void gather_skipping(std::uint8_t* lanes, std::size_t bytes, std::size_t point) {
    const std::size_t count = point < bytes ? bytes - 1 : bytes;
    for (std::size_t lane = 0; lane < 16; ++lane) {
        std::uint8_t control = 0x80;
        if (count <= 16 && lane >= 16 - count) {
            const std::size_t digit = lane - (16 - count);
            const std::size_t source = digit < point ? digit : digit + 1;
            if (source < 16) control = static_cast<std::uint8_t>(source);
        }
        lanes[lane] = control;
    }
}

// Byte-shuffle controls that gather the digits of a run of `int_len` digits, an
// optional point and `frac_len` digits (all within the first 16 bytes, so
// frac_len is at most 15) into the last int_len + frac_len lanes of a vector,
// the first digit lowest; every other lane becomes zero (a control byte with
// its top bit set). Rows of 16 make the index two shifts and an add.
struct DigitGather {
    alignas(16) std::uint8_t lanes[17][16][16];
};

consteval DigitGather make_digit_gather() {
    DigitGather g{};
    for (std::size_t int_len = 0; int_len <= 16; ++int_len) {
        for (std::size_t frac_len = 0; frac_len < 16; ++frac_len) {
            // Past the integer digits, the point is skipped.
            const std::size_t bytes = frac_len == 0 ? int_len : int_len + 1 + frac_len;
            gather_skipping(g.lanes[int_len][frac_len], bytes, int_len);
        }
    }
    return g;
}

inline constexpr DigitGather kDigitGather = make_digit_gather();

TAVO_ALWAYS_INLINE TAVO_TARGET_SSSE3 __m128i gather_control(std::size_t int_len, std::size_t frac_len) noexcept {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kDigitGather.lanes[int_len][frac_len]));
}

// Gathered digits (one per lane, zero lanes before them) to quads: pairs (0
// to 99), then quads (0 to 9999) in 32-bit lanes.
TAVO_ALWAYS_INLINE TAVO_TARGET_SSSE3 __m128i digit_quads(__m128i digits) noexcept {
    const __m128i pairs = _mm_maddubs_epi16(digits, _mm_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1));
    return _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
}

// Quads to eights: packed to 16 bits (they fit) with `other`'s quads above
// them, then the two eight-digit halves in 32-bit lanes 0 (the first eight)
// and 1, and `other`'s in lanes 2 and 3.
TAVO_ALWAYS_INLINE TAVO_TARGET_SSSE3 __m128i digit_eights(__m128i quads, __m128i other) noexcept {
    const __m128i packed = _mm_packs_epi32(quads, other);
    return _mm_madd_epi16(packed, _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
}

// The value of the int_len + frac_len (at most 16) digits that the gather
// control for (int_len, frac_len) picks from `values`.
TAVO_ALWAYS_INLINE TAVO_TARGET_SSSE3 std::uint64_t gathered_value(__m128i values, std::size_t int_len,
                                                                 std::size_t frac_len) noexcept {
    const __m128i quads = digit_quads(_mm_shuffle_epi8(values, gather_control(int_len, frac_len)));
    const std::uint64_t both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(digit_eights(quads, quads)));
    return (both & 0xFFFFFFFFu) * 100000000ULL + (both >> 32);
}

// The value of up to 16 gathered digits `tail` after at most 8 gathered
// digits `head` (in its last lanes), the head scaled by `scale`: both through
// one chain of vector steps, the head's quads packed above the tail's.
TAVO_ALWAYS_INLINE TAVO_TARGET_SSSE3 std::uint64_t joined_value(__m128i head, __m128i tail,
                                                               std::uint64_t scale) noexcept {
    const __m128i eights = digit_eights(digit_quads(tail), digit_quads(head));
    const std::uint64_t low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(eights));
    const std::uint64_t high = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(eights, 3)));
    return high * scale + (low & 0xFFFFFFFFu) * 100000000ULL + (low >> 32);
}

// Shuffle controls for a run of 0 to 16 digits at the start of a vector, into
// its last lanes: the rows of kDigitGather without a point, one row apart.
struct RunGather {
    alignas(16) std::uint8_t lanes[17][16];
};

consteval RunGather make_run_gather() {
    RunGather g{};
    for (std::size_t len = 0; len <= 16; ++len) gather_skipping(g.lanes[len], len, len);
    return g;
}

inline constexpr RunGather kRunGather = make_run_gather();

// The value of the `len` (at most 16) digits whose values start `values`.
TAVO_ALWAYS_INLINE TAVO_TARGET_SSSE3 std::uint64_t run_value(__m128i values, std::size_t len) noexcept {
    const __m128i control = _mm_load_si128(reinterpret_cast<const __m128i*>(kRunGather.lanes[len]));
    const __m128i quads = digit_quads(_mm_shuffle_epi8(values, control));
    const std::uint64_t both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(digit_eights(quads, quads)));
    return (both & 0xFFFFFFFFu) * 100000000ULL + (both >> 32);
}

// The value of the 17 to 19 ASCII digits at p (`values`: the digit values of
// the 16 bytes at p): the last 16 from the 16 bytes that end where they end,
// the one to three before them gathered from `values`. Reads the 16 bytes at
// p + len - 16.
TAVO_ALWAYS_INLINE TAVO_TARGET_SSSE3 std::uint64_t long_run_value(const char* p, __m128i values,
                                                                 std::size_t len) noexcept {
    const std::size_t head = len - 16;
    const __m128i tail = digit_lanes(p + head).values;
    return joined_value(
        _mm_shuffle_epi8(values, _mm_load_si128(reinterpret_cast<const __m128i*>(kRunGather.lanes[head]))), tail,
        10000000000000000ULL);
}

// The value of the `len` (0 to 19) ASCII digits at p: up to 16 by one gather,
// more by long_run_value. Reads the 16 bytes at p and, past 16 digits, the 16
// at p + len - 16.
TAVO_ALWAYS_INLINE TAVO_TARGET_SSSE3 std::uint64_t digit_run_value(const char* p, std::size_t len) noexcept {
    const __m128i values = digit_lanes(p).values;
    if (len <= 16) return run_value(values, len);
    return long_run_value(p, values, len);
}

// The 32-bit words' top `count` bytes kept, for count 0 to 4.
inline constexpr std::uint32_t kLastBytes4[5] = {0, 0xFF000000u, 0xFFFF0000u, 0xFFFFFF00u, 0xFFFFFFFFu};

// parse_integer_ahead with vector digit conversion. An empty cell needs no test
// of its own: its first byte may be read, and n - 1 wraps whether or not that
// byte is a sign, which hands the empty text to the general form.
template <class Int, std::size_t MaxDigits>
TAVO_ALWAYS_INLINE TAVO_TARGET_SSSE3 bool parse_integer_ahead_ssse3(const std::string_view& text, Int& out) noexcept {
    const auto [p, n, flip] = split_sign_flip(text);
    const DigitLanes lanes = digit_lanes(p);
    if (n - 1 < 16) [[likely]] {
        if (any_nondigit(lanes, n)) return false;
        return signed_value_flipped(run_value(lanes.values, n), flip, out);
    }
    if (MaxDigits > 16 && n - 17 < 3) {
        // 17 to 19 digits: the last 16 by vector, the one to three before
        // them gathered from the first 16 bytes, in the same vector steps.
        // Both sets of 16 bytes lie in the cell, so all must be digits.
        const std::size_t head = n - 16;
        if ((digit_lanes(p + head).nondigit | lanes.nondigit) != 0) return false;
        return signed_value_flipped(long_run_value(p, lanes.values, n), flip, out);
    }
    // Nothing after the sign (an empty cell, "-" or "+") is no integer text;
    // an empty cell read past as a sign wraps n instead, to the general form.
    if (n == 0) return false;
    return parse_integer_outlined<Int, MaxDigits>(reread(text), out);
}

// parse_integer_ahead_ssse3 for the cells of up to 16 (and, for up to 19
// digits, 17 to 19) bytes after the sign, without a branch on whether the text
// is an integer that fits Int (in a column with many refusals, that branch is
// often mispredicted): 0 with the value in `out`, 1 (refused) with zero in
// `out`. Other lengths give 2 and leave `out` alone, for
// parse_integer_ahead_ssse3 to decide. The digit steps run on the bytes
// whatever they are; their result is only kept for digits.
template <class Int, std::size_t MaxDigits>
TAVO_ALWAYS_INLINE TAVO_TARGET_SSSE3 unsigned integer_or_zero(const std::string_view& text, Int& out) noexcept {
    const auto [p, n, flip] = split_sign_flip(text);
    const DigitLanes lanes = digit_lanes(p);
    // Nothing after the sign (an empty cell, "-" or "+") is refused here
    // too; an empty cell read past as a sign wraps n instead, to the others.
    if (n <= 16) [[likely]] {
        const std::int64_t value = (static_cast<std::int64_t>(run_value(lanes.values, n)) ^ flip) - flip;
        const bool refused = any_nondigit(lanes, n) | (value != static_cast<Int>(value)) | (n == 0);
        out = refused ? Int{0} : static_cast<Int>(value);
        return refused;
    }
    if constexpr (MaxDigits > 16) {
        if (n - 17 < 3) {
            // As in parse_integer_ahead_ssse3: the last 16 bytes and the
            // first 16, all in the cell, all digits.
            const std::size_t head = n - 16;
            const DigitLanes tail = digit_lanes(p + head);
            const std::uint64_t magnitude = long_run_value(p, lanes.values, n);
            using Unsigned = std::make_unsigned_t<Int>;
            const std::uint64_t limit =
                static_cast<std::uint64_t>(std::numeric_limits<Int>::max()) - static_cast<std::uint64_t>(flip);
            const bool refused = ((tail.nondigit | lanes.nondigit) != 0) | (magnitude > limit);
            const Unsigned mask = static_cast<Unsigned>(flip);
            const Int value = static_cast<Int>(static_cast<Unsigned>((static_cast<Unsigned>(magnitude) ^ mask) - mask));
            out = refused ? Int{0} : value;
            return refused;
        }
    }
    return 2;
}

// The value of a decimal text without an exponent, whose digits are the exact
// `mantissa` with `frac_len` of them after the point: one correctly rounded
// division when both are exact (zero included), else Eisel-Lemire directly
// (the mantissa is beyond the exact ones, which the other exact path would
// test again), and the general form for what that cannot decide.
template <class Lemire, class T>
TAVO_ALWAYS_INLINE bool plain_decimal_value(std::uint64_t mantissa, std::size_t frac_len, bool negative,
                                            const std::string_view& text, T& out) noexcept {
    using Tr = FloatTraits<T>;
    constexpr auto kMaxFraction = static_cast<std::size_t>(Tr::kMaxExactPow10);
    if (mantissa <= Tr::kMaxExactMantissa && frac_len <= kMaxFraction) [[likely]] {
        out = or_sign(static_cast<T>(mantissa) / Tr::kPow10[frac_len], negative);
        return true;
    }
    if (Lemire::value(mantissa, -static_cast<std::int64_t>(frac_len), negative, out)) [[likely]] return true;
    return parse_decimal_outlined(reread(text), out);
}

// The end of a read-around decimal text of n (at most 16) bytes at p after the
// sign whose digits end `digits_end` bytes in, before n: the exponent, whose
// digits are tested by the mask of non-digit bytes already made (`nondigit`,
// bits from n on set), then the value. What follows the digits is "e" or "E",
// an optional sign and one to three digits, else the general form decides
// (longer exponents) or the text is not a decimal text.
template <class Lemire, class T>
TAVO_ALWAYS_INLINE bool short_exponent_value(const char* p, std::size_t n, std::size_t digits_end,
                                             std::uint32_t nondigit, std::uint64_t mantissa,
                                             std::size_t frac_len, bool negative, const std::string_view& text,
                                             T& out) noexcept {
    const char* e = p + digits_end;
    if ((static_cast<uchar>(*e) | 0x20) != 'e') return false;
    // e[1] may lie past the cell ("1e"): then `len` wraps, and the general
    // form decides.
    // The exponent's sign as the integer's, by one table load: the step over
    // it and the mask of its negation.
    const std::int64_t sign_step = kSignSteps.of[static_cast<uchar>(e[1])];
    const std::size_t from = digits_end + 1 + static_cast<std::size_t>(sign_step & 1);
    const std::size_t len = n - from;
    if (len - 1 >= 3) [[unlikely]] {
        // No exponent digit ("1e", "1e-") is no decimal text.
        if (from >= n) return false;
        return parse_decimal_outlined(reread(text), out);
    }
    const std::uint32_t keep = kLastBytes4[len];
    // The exponent digits end the cell, so the first non-digit from `from` on is
    // the bit for byte n when they are all digits.
    if (static_cast<std::size_t>(std::countr_zero(nondigit >> from)) != len) return false;
    // The exponent digits are the last len bytes of the word that ends the
    // cell; value4 takes the other bytes, cleared, as leading zeros.
    const std::int64_t written = value4(static_cast<std::uint32_t>(load4(p + n - 4)) & keep);
    // The sign by arithmetic: a branch on it is mispredicted half the time in
    // a column of small and large values.
    const std::int64_t flip = sign_step >> 1;
    const std::int64_t exponent = ((written ^ flip) - flip) - static_cast<std::int64_t>(frac_len);
    if (exact_mantissa_value<Lemire>(mantissa, exponent, negative, out)) [[likely]] return true;
    return parse_decimal_outlined(reread(text), out);
}

// Whether the n bytes at p (8 of them readable) may be one of the words of
// decimal text, "inf", "infinity" and "nan" in any ASCII case: setting bit 5
// of each byte maps only the two cases of a letter to its lower case.
TAVO_ALWAYS_INLINE bool maybe_special_decimal(const char* p, std::size_t n) noexcept {
    const std::uint64_t word = load8(p) | 0x2020202020202020ULL;
    const std::uint64_t three = word & 0xFFFFFFu;
    if (n == 3) return three == 0x666E69u || three == 0x6E616Eu;  // "inf", "nan"
    return n == 8 && word == 0x7974696E69666E69ULL;             // "infinity"
}

// parse_decimal_ahead with vector digit conversion. An empty cell needs no
// test of its own, as in the integer form: n - 1 wraps, which hands it to the
// general form. `Lemire` says how Eisel-Lemire is taken (exact_decimal.hpp).
template <class Lemire = OutOfLineLemire, class T>
TAVO_ALWAYS_INLINE TAVO_TARGET_SSSE3 bool parse_decimal_ahead_ssse3(const std::string_view& text, T& out) noexcept {
    const auto [p, n, negative] = split_sign(text);
    const DigitLanes lanes = digit_lanes(p);
    std::size_t frac_len = 0;
    if (n - 1 < 16) [[likely]] {
        // The digit runs: bytes from n on count as non-digits.
        const std::uint32_t nondigit = lanes.nondigit | (~std::uint32_t{0} << n);
        const std::size_t int_len = static_cast<std::size_t>(std::countr_zero(nondigit));
        const bool point = int_len < n && p[int_len] == '.';
        if (point) frac_len = static_cast<std::size_t>(std::countr_zero(nondigit >> (int_len + 1)));
        // No digit at all: "inf", "infinity" or "nan" (the general form gives
        // their values), else no decimal text ("." or words such as "N/A").
        if (int_len + frac_len == 0) [[unlikely]] {
            return maybe_special_decimal(p, n) && parse_decimal_outlined(reread(text), out);
        }
        const std::size_t digits_end = int_len + point + frac_len;  // at most n, so at most 16
        const std::uint64_t mantissa = gathered_value(lanes.values, int_len, frac_len);
        if (digits_end == n) [[likely]] return plain_decimal_value<Lemire>(mantissa, frac_len, negative, text, out);
        return short_exponent_value<Lemire>(p, n, digits_end, nondigit, mantissa, frac_len, negative, text, out);
    }
    if (n - 1 >= 32) [[unlikely]] {
        // Nothing after the sign, as in the integer form.
        if (n == 0) return false;
        return parse_decimal_outlined(reread(text), out);
    }
    const std::uint64_t nondigit = (std::uint64_t{digit_lanes(p + 16).nondigit} << 16 | lanes.nondigit) |
                                   (~std::uint64_t{0} << n);
    const std::size_t int_len = static_cast<std::size_t>(std::countr_zero(nondigit));
    const bool point = int_len < n && p[int_len] == '.';
    if (point) frac_len = static_cast<std::size_t>(std::countr_zero(nondigit >> (int_len + 1)));
    const std::size_t digit_count = int_len + frac_len;
    // No digit, or more than 19 (the integer would not be exact): the
    // general form.
    if (digit_count - 1 >= 19) [[unlikely]] return parse_decimal_outlined(reread(text), out);
    const std::size_t digits_end = int_len + point + frac_len;  // at most 20
    std::uint64_t mantissa;
    if (digits_end <= 16) {
        mantissa = gathered_value(lanes.values, int_len, frac_len);
    } else {
        // The integer run scaled past the fraction run, each by its own
        // gather. One integer digit (fractions such as 0.1234567890123456)
        // needs no vector step. (Splitting the digits at 16 bytes before
        // their end instead, with the point squeezed out of either part,
        // takes a few instructions less but is slower: the load of the last
        // 16 bytes waits for both runs' lengths.)
        const std::uint64_t whole = int_len == 1 ? static_cast<std::uint64_t>(static_cast<uchar>(p[0]) - '0')
                                                 : digit_run_value(p, int_len);
        mantissa = whole * kPow10[frac_len] + digit_run_value(p + int_len + 1, frac_len);
    }
    if (digits_end == n) [[likely]] return plain_decimal_value<Lemire>(mantissa, frac_len, negative, text, out);
    return finish_ahead(p, n, digits_end, mantissa, frac_len, negative, text, out);
}

}  // namespace detail
#endif

}  // namespace tavo::text
