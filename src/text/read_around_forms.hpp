#pragma once
// The integer and decimal forms for cells inside the document, which load
// whole words and vectors around the cell (SSE2), and the general forms out of
// line for the shapes they hand over.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "src/text/always_inline.hpp"
#include "src/text/decimal_text.hpp"
#include "src/text/digit_words.hpp"
#include "src/text/exact_mantissa.hpp"
#include "src/text/float_traits.hpp"
#include "src/text/integer_text.hpp"

namespace tavo::text::detail {

// The general forms out of line, for the rare shapes the read-around forms
// below hand over: inlined at each of those places, they would crowd the
// column loops' registers.
template <class Int, std::size_t MaxDigits>
[[gnu::noinline]] bool parse_integer_outlined(std::string_view text, Int& out) noexcept {
    return parse_integer_into<Int, MaxDigits>(text, out);
}

template <class T>
[[gnu::noinline]] bool parse_decimal_outlined(std::string_view text, T& out) noexcept {
    return parse_decimal_into(text, out);
}

// The cell's text read again from where the caller holds it, for the general
// forms' rare calls from the read-around forms: the compiler then keeps no
// copy of it in registers across the common path (it must assume the bytes
// of the view changed).
TAVO_ALWAYS_INLINE std::string_view reread(const std::string_view& text) noexcept {
#if defined(__GNUC__)
    asm volatile("" : : "r"(&text) : "memory");
#endif
    return text;
}

// --- Cells inside the document ---------------------------------------------
//
// Most cells lie well inside the document, with more of it before and after
// them. For such a cell the column loops call the *_ahead forms below, which
// load whole words and vectors around the cell whatever its length: bytes
// outside the cell are loaded but masked off, never used. The digit runs then
// come from one vector compare, and each run is converted by loading the word
// that ends where the run ends, with the bytes before the run turned into
// leading zeros; the general forms (integer_text.hpp, decimal_text.hpp) walk
// the text a word at a time instead, branching on how much of it is left.
// Results are exactly those of the general forms, which the *_ahead forms hand
// every rarer shape to.

// Bytes that must be readable before the start of a cell given to a *_ahead
// form, and from its start on, whatever its length.
inline constexpr std::size_t kReadBehind = 16;
inline constexpr std::size_t kReadAhead = 48;

#if defined(__SSE2__)

// The digit values (bytes less '0') of the 16 bytes at p, and the mask of the
// bytes that are not ASCII digits (bit i for byte i).
struct DigitLanes {
    __m128i values;
    std::uint32_t nondigit;
};

TAVO_ALWAYS_INLINE DigitLanes digit_lanes(const char* p) noexcept {
    const __m128i x = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('0'));
    // Less '0', a digit is at most 9 unsigned: min(x, 9) == x.
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(9)), x);
    return {x, ~static_cast<std::uint32_t>(_mm_movemask_epi8(digit)) & 0xFFFFu};
}

// Whether any of the first n (0 to 16) bytes that `lanes` were made of is not
// an ASCII digit.
TAVO_ALWAYS_INLINE bool any_nondigit(const DigitLanes& lanes, std::size_t n) noexcept {
    return (lanes.nondigit & ((1u << n) - 1)) != 0;
}

// Of a word loaded from text, the top `count` bytes kept (the last `count`
// characters), for count 0 to 8.
inline constexpr std::uint64_t kLastBytes[9] = {
    0,
    0xFF00000000000000ULL,
    0xFFFF000000000000ULL,
    0xFFFFFF0000000000ULL,
    0xFFFFFFFF00000000ULL,
    0xFFFFFFFFFF000000ULL,
    0xFFFFFFFFFFFF0000ULL,
    0xFFFFFFFFFFFFFF00ULL,
    0xFFFFFFFFFFFFFFFFULL,
};

// The value of the `count` (0 to 8) digits that end just before `end`: the
// 8 bytes before `end` as one word, the bytes before the run made '0'.
TAVO_ALWAYS_INLINE std::uint64_t value_before8(const char* end, std::size_t count) noexcept {
    const std::uint64_t keep = kLastBytes[count];
    return value8((load8(end - 8) & keep) | (kZeros8 & ~keep));
}

// The same for 0 to 16 digits (reads the 16 bytes before `end`).
TAVO_ALWAYS_INLINE std::uint64_t value_before16(const char* end, std::size_t count) noexcept {
    if (count <= 8) return value_before8(end, count);
    return value_before8(end - 8, count - 8) * 100000000ULL + value8(load8(end - 8));
}

// parse_integer_into for a cell with kReadAhead readable bytes from its start.
template <class Int, std::size_t MaxDigits>
TAVO_ALWAYS_INLINE bool parse_integer_ahead(std::string_view text, Int& out) noexcept {
    if (text.empty()) return false;
    const auto [p, n, negative] = split_sign(text);
    // No digit, or more than 16 (left to the general form).
    if (n - 1 >= 16) [[unlikely]] return parse_integer_outlined<Int, MaxDigits>(text, out);
    if (any_nondigit(digit_lanes(p), n)) return false;
    return signed_value(value_before16(p + n, n), negative, out);
}

// What follows the digits of a read-around decimal form.
enum class ExponentRead : std::uint8_t {
    Done,        // an exponent, added to `exponent`
    NotDecimal,  // not an exponent: the text is not a decimal text
    General,     // an exponent of another shape: the general form decides
};

// The `rest` (at least one) bytes at e after the digits, which end the cell:
// "e" or "E", an optional sign and one to three digits (longer exponents go to
// the general form). Reads e[1] whatever `rest` is, and the 4 bytes before the
// cell's end (e + rest), all readable for a read-around form: the digits are
// the last bytes of that 32-bit word, the bytes before them made '0', so one
// digit test and one conversion of the word do for any length.
TAVO_ALWAYS_INLINE ExponentRead read_short_exponent(const char* e, std::size_t rest, std::int64_t& exponent) noexcept {
    if ((static_cast<uchar>(*e) | 0x20) != 'e') return ExponentRead::NotDecimal;
    const bool exponent_negative = e[1] == '-';
    const std::size_t skip = 1 + (exponent_negative | (e[1] == '+'));
    const std::size_t len = rest - skip;
    if (len - 1 >= 3) [[unlikely]] return ExponentRead::General;
    const std::uint32_t keep = ~std::uint32_t{0} << (8 * (4 - len));
    const std::uint32_t word = (static_cast<std::uint32_t>(load4(e + rest - 4)) & keep) | (0x30303030u & ~keep);
    if (!all_digits(word)) return ExponentRead::NotDecimal;
    const std::int64_t written = value4(word);
    const std::int64_t flip = -static_cast<std::int64_t>(exponent_negative);
    exponent += (written ^ flip) - flip;
    return ExponentRead::Done;
}

// The end of a read-around decimal form whose digits (all of them as the
// exact `mantissa`, `frac_len` of them after the point) end `digits_end`
// bytes into the n bytes at p after the sign: the exponent that may follow,
// then the value. The general form decides what the exact paths cannot.
template <class T>
TAVO_ALWAYS_INLINE bool finish_ahead(const char* p, std::size_t n, std::size_t digits_end, std::uint64_t mantissa,
                                     std::size_t frac_len, bool negative, std::string_view text, T& out) noexcept {
    using Tr = FloatTraits<T>;
    if (digits_end == n) [[likely]] {
        // No exponent: the value is mantissa / 10^frac_len, one correctly
        // rounded division when both are exact (zero included).
        constexpr auto kMaxFraction = static_cast<std::size_t>(Tr::kMaxExactPow10);
        if (mantissa <= Tr::kMaxExactMantissa && frac_len <= kMaxFraction) [[likely]] {
            out = or_sign(static_cast<T>(mantissa) / Tr::kPow10[frac_len], negative);
            return true;
        }
    }
    std::int64_t exponent = -static_cast<std::int64_t>(frac_len);
    if (digits_end != n) {
        switch (read_short_exponent(p + digits_end, n - digits_end, exponent)) {
            case ExponentRead::Done:
                break;
            case ExponentRead::NotDecimal:
                return false;
            case ExponentRead::General:
                return parse_decimal_outlined(text, out);
        }
    }
    if (mantissa == 0) {
        out = or_sign(T(0), negative);
        return true;
    }
    if (exact_mantissa_value(mantissa, exponent, negative, out)) [[likely]] return true;
    return parse_decimal_outlined(text, out);
}

// parse_decimal_into for a cell with kReadAhead readable bytes from its start.
template <class T>
TAVO_ALWAYS_INLINE bool parse_decimal_ahead(std::string_view text, T& out) noexcept {
    if (text.empty()) return false;
    const auto [p, n, negative] = split_sign(text);
    if (n - 1 >= 32) [[unlikely]] return parse_decimal_outlined(text, out);

    // The digit runs: bytes from n on count as non-digits.
    const std::uint64_t nondigit = (std::uint64_t{digit_lanes(p + 16).nondigit} << 16 | digit_lanes(p).nondigit) |
                                   (~std::uint64_t{0} << n);
    const std::size_t int_len = static_cast<std::size_t>(std::countr_zero(nondigit));
    const bool point = int_len < n && p[int_len] == '.';
    std::size_t frac_len = 0;
    if (point) frac_len = static_cast<std::size_t>(std::countr_zero(nondigit >> (int_len + 1)));
    const std::size_t digit_count = int_len + frac_len;
    // No digit ("inf", "nan", "."), more than 19 (the integer would not be
    // exact), or a run beyond 16: the general form.
    if (digit_count - 1 >= 19 || std::max(int_len, frac_len) > 16) [[unlikely]] {
        return parse_decimal_outlined(text, out);
    }

    // All digits as one integer: the integer run scaled past the fraction run.
    const std::size_t digits_end = int_len + point + frac_len;
    std::uint64_t mantissa;
    if (std::max(int_len, frac_len) <= 8) [[likely]] {
        mantissa = value_before8(p + int_len, int_len) * kPow10[frac_len] + value_before8(p + digits_end, frac_len);
    } else {
        mantissa = value_before16(p + int_len, int_len) * kPow10[frac_len] + value_before16(p + digits_end, frac_len);
    }
    return finish_ahead(p, n, digits_end, mantissa, frac_len, negative, text, out);
}
#else
// Without the vector loads, the general forms.
template <class Int, std::size_t MaxDigits>
TAVO_ALWAYS_INLINE bool parse_integer_ahead(std::string_view text, Int& out) noexcept {
    return parse_integer_into<Int, MaxDigits>(text, out);
}
template <class T>
TAVO_ALWAYS_INLINE bool parse_decimal_ahead(std::string_view text, T& out) noexcept {
    return parse_decimal_into(text, out);
}
#endif

}  // namespace tavo::text::detail
