#pragma once
// The decimal text form: which texts are decimal text, scanned a word at a
// time, and their values, by the short exact forms (exact_mantissa.hpp) or the
// exact slow path (exact_decimal.hpp).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "src/text/always_inline.hpp"
#include "src/text/digit_words.hpp"
#include "src/text/exact_decimal.hpp"
#include "src/text/exact_mantissa.hpp"
#include "src/text/float_traits.hpp"

namespace tavo::text {

// Decimal text: an optional sign, then "inf", "infinity" or "nan" in any ASCII
// case, or digits with an optional "." and fraction (at least one digit in all)
// followed by an optional exponent ("e"/"E", optional sign, at least one digit).
// The value is the nearest binary64 / binary32, ties to even, rounded once from
// the exact decimal; overflow gives infinity and underflow zero, both with the
// text's sign. "nan" is the quiet NaN 0x7FF8000000000000 (0x7FC00000 for
// binary32), with the sign bit set after "-".
TAVO_ALWAYS_INLINE std::optional<double> parse_decimal_double(std::string_view text) noexcept;
TAVO_ALWAYS_INLINE std::optional<float> parse_decimal_float(std::string_view text) noexcept;

namespace detail {

// ASCII-only case folding: c | 0x20 equals a lower-case letter only for that
// letter and its capital.
inline bool word_is(const char* p, const char* word, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        if ((static_cast<uchar>(p[i]) | 0x20) != static_cast<uchar>(word[i])) return false;
    }
    return true;
}

// The written exponent is accumulated with saturation here. Any text held in
// memory has far fewer digits than this, so digits and exponent combine exactly.
constexpr std::uint64_t kExponentCap = 100000000000000000ULL;  // 1e17

// Accumulates the digit run at p into m (wrapping past 19 digits; the caller
// counts them) and returns the end of the run. A word at a time: the first
// non-digit in the word ends the run, and the digits before it are converted as
// one padded word, so a run costs no branch per digit.
TAVO_ALWAYS_INLINE const char* scan_digits(const char* p, const char* end, std::uint64_t& m) noexcept {
    for (;;) {
        const std::uint64_t w = load_upto8(p, static_cast<std::size_t>(end - p));
        const std::uint64_t nd = nondigit_bytes(w);
        if (nd == 0) {  // eight digits (a short load always ends in a zero byte)
            m = m * 100000000ULL + value8(w);
            p += 8;
            continue;
        }
        const unsigned len = static_cast<unsigned>(std::countr_zero(nd)) / 8;  // 0 to 7
        if (len != 0) {
            const unsigned shift = 8 * (8 - len);  // 8 to 56
            m = m * kPow10[len] + value8((w << shift) | (kZeros8 >> (64 - shift)));
        }
        return p + len;
    }
}

// scan_digits for the first run of a number (m is zero on entry): a run ending
// inside the first word is its value alone.
TAVO_ALWAYS_INLINE const char* scan_first_digits(const char* p, const char* end, std::uint64_t& m) noexcept {
    const std::uint64_t w = load_upto8(p, static_cast<std::size_t>(end - p));
    const std::uint64_t nd = nondigit_bytes(w);
    if (nd == 0) {
        m = value8(w);
        return scan_digits(p + 8, end, m);
    }
    const unsigned len = static_cast<unsigned>(std::countr_zero(nd)) / 8;  // 0 to 7
    m = 0;
    if (len != 0) {
        const unsigned shift = 8 * (8 - len);  // 8 to 56
        m = value8((w << shift) | (kZeros8 >> (64 - shift)));
    }
    return p + len;
}

// The rare shapes, kept out of the column loops so that they do not crowd the
// common path's registers.

// After the sign, a text that does not start with a digit or ".": "inf",
// "infinity" or "nan" in any ASCII case, or no decimal text.
template <class T>
[[gnu::noinline]] bool parse_special_decimal(const char* p, std::size_t n, bool negative, T& out) noexcept {
    using Tr = FloatTraits<T>;
    if ((n == 3 && word_is(p, "inf", 3)) || (n == 8 && word_is(p, "infinity", 8))) {
        out = with_sign(std::numeric_limits<T>::infinity(), negative);
        return true;
    }
    if (n == 3 && word_is(p, "nan", 3)) {
        out = std::bit_cast<T>(static_cast<typename Tr::Bits>(Tr::kNaN | (negative ? Tr::kSign : 0)));
        return true;
    }
    return false;
}

// A written exponent of more than 8 digits, accumulated with saturation; false
// when a byte is not a digit.
[[gnu::noinline]] inline bool parse_long_exponent(const char* p, const char* end, std::uint64_t& e) noexcept {
    std::uint64_t v = 0;
    do {
        if (!is_digit(*p)) return false;
        if (v < kExponentCap) v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        ++p;
    } while (p != end);
    e = v;
    return true;
}

// The value of a written exponent of one to three digits (`n`), read without a
// branch on its length; false when a byte is not a digit.
TAVO_ALWAYS_INLINE bool short_exponent(const char* p, std::size_t n, std::uint64_t& value) noexcept {
    const unsigned d0 = static_cast<uchar>(p[0] - '0');
    const unsigned d1 = static_cast<uchar>(p[n > 1 ? 1 : 0] - '0');
    const unsigned d2 = static_cast<uchar>(p[n - 1] - '0');
    if ((d0 >= 10) | (d1 >= 10) | (d2 >= 10)) return false;
    // Digit weights by length, so that mixed lengths cost no branch.
    static constexpr unsigned kWeights[4][3] = {{0, 0, 0}, {1, 0, 0}, {10, 0, 1}, {100, 10, 1}};
    value = d0 * kWeights[n][0] + d1 * kWeights[n][1] + d2 * kWeights[n][2];
    return true;
}

// The number of significant digits in the digits (and point) [begin, end).
[[gnu::noinline]] inline std::size_t significant_digits(const char* begin, const char* end) noexcept {
    const char* q = begin;
    while (q != end && (*q == '0' || *q == '.')) ++q;
    std::size_t significant = static_cast<std::size_t>(end - q);
    for (const char* r = q; r != end; ++r) significant -= *r == '.';
    return significant;
}

// The decimal text's value through `out`; false (and `out` untouched) when
// the text is not one. Inlined into the column loops: the value goes straight
// into the output array, and no result goes through memory.
template <class T>
TAVO_ALWAYS_INLINE bool parse_decimal_into(std::string_view text, T& out) noexcept {
    const char* p = text.data();
    const char* const end = p + text.size();
    if (p == end) return false;
    const bool negative = *p == '-';
    p += negative | (*p == '+');
    if (p == end) return false;
    const char* const begin = p;

    if (!is_digit(*p) && *p != '.') [[unlikely]] {
        return parse_special_decimal(p, static_cast<std::size_t>(end - p), negative, out);
    }

    // The digits of both runs as one integer (exact while it has at most 19
    // significant digits) and the power of ten that scales it to the value.
    std::uint64_t mantissa;
    p = scan_first_digits(p, end, mantissa);
    std::size_t digit_count = static_cast<std::size_t>(p - begin);
    std::int64_t exponent = 0;
    if (p != end && *p == '.') {
        ++p;
        const char* const fraction = p;
        p = scan_digits(p, end, mantissa);
        const std::size_t fraction_digits = static_cast<std::size_t>(p - fraction);
        digit_count += fraction_digits;
        exponent = -static_cast<std::int64_t>(fraction_digits);
    }
    if (digit_count == 0) return false;
    const char* const digits_end = p;

    std::uint64_t explicit_exponent = 0;
    if (p != end) {
        if ((static_cast<uchar>(*p) | 0x20) != 'e') return false;
        ++p;
        const bool exponent_negative = p != end && *p == '-';
        p += p != end && (*p == '+' || *p == '-');
        if (p == end) return false;
        const std::size_t n = static_cast<std::size_t>(end - p);
        if (n <= 3) [[likely]] {
            // One to three digits, as nearly all written exponents have.
            if (!short_exponent(p, n, explicit_exponent)) return false;
        } else if (n <= 8) {
            const std::uint64_t w = load_digits_padded(p, n);
            if (!all_digits8(w)) return false;
            explicit_exponent = value8(w);
        } else if (!parse_long_exponent(p, end, explicit_exponent)) {
            return false;
        }
        const std::int64_t e = static_cast<std::int64_t>(explicit_exponent);
        const std::int64_t flip = -static_cast<std::int64_t>(exponent_negative);
        exponent += (e ^ flip) - flip;
    }

    // The integer above is exact when it has at most 19 significant digits:
    // always so for at most 19 digits; past that, leading zeros are discounted.
    bool exact = digit_count <= 19;
    if (!exact) [[unlikely]] {
        const std::size_t significant = significant_digits(begin, digits_end);
        if (significant == 0) {  // only zeros
            out = or_sign(T(0), negative);
            return true;
        }
        exact = significant <= 19;
    } else if (mantissa == 0) {
        out = or_sign(T(0), negative);
        return true;
    }

    if (exact && exact_mantissa_value(mantissa, exponent, negative, out)) [[likely]] return true;
    const DecimalNumber number{begin,    digits_end, end,      negative,
                               exact,    mantissa,   exponent, explicit_exponent};
    out = convert_decimal_slow(number, T{});
    return true;
}

}  // namespace detail

TAVO_ALWAYS_INLINE std::optional<double> parse_decimal_double(std::string_view text) noexcept {
    double value;
    if (!detail::parse_decimal_into(text, value)) return std::nullopt;
    return value;
}

TAVO_ALWAYS_INLINE std::optional<float> parse_decimal_float(std::string_view text) noexcept {
    float value;
    if (!detail::parse_decimal_into(text, value)) return std::nullopt;
    return value;
}

}  // namespace tavo::text
