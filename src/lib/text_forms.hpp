#pragma once
// The text forms a cell can have besides plain text: boolean text, 32- and
// 64-bit integer text and decimal text. Each form is one function that both
// decides whether a cell has the form and gives the value it denotes, so that
// inference (which only asks "does every cell fit?") and column building
// (which needs the value) can never disagree.
//
// None of these allocate, throw or read outside the given view. The hot paths
// are inline: they run once per cell in tight loops, and an out-of-line call
// returning std::optional costs more than the work itself for short cells.
// Decimal texts that the exact fast path cannot convert go to an out-of-line
// converter (text_forms.cpp).

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Forces inlining of the small per-cell helpers into the column loops; left to
// the compiler, the digit conversion stays a call with its result in memory.
#if defined(__GNUC__)
#define TAVO_ALWAYS_INLINE [[gnu::always_inline]] inline
#else
#define TAVO_ALWAYS_INLINE inline
#endif

namespace csvtavo {

// Trims leading and trailing Unicode White_Space (ASCII and the multi-byte
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), folds ASCII capitals only, then accepts exactly "true" or "false".
TAVO_ALWAYS_INLINE std::optional<bool> parse_bool(std::string_view text) noexcept;

// An optional "+" or "-" and then at least one ASCII digit, nothing else; the
// value must fit the width (never clamped or wrapped). Leading zeros allowed.
TAVO_ALWAYS_INLINE std::optional<std::int32_t> parse_int32(std::string_view text) noexcept;
TAVO_ALWAYS_INLINE std::optional<std::int64_t> parse_int64(std::string_view text) noexcept;

// Decimal text: an optional sign, then "inf", "infinity" or "nan" in any ASCII
// case, or digits with an optional "." and fraction (at least one digit in all)
// followed by an optional exponent ("e"/"E", optional sign, at least one digit).
// The value is the nearest binary64 / binary32, ties to even, rounded once from
// the exact decimal; overflow gives infinity and underflow zero, both with the
// text's sign. "nan" is the quiet NaN 0x7FF8000000000000 (0x7FC00000 for
// binary32), with the sign bit set after "-".
TAVO_ALWAYS_INLINE std::optional<double> parse_decimal_double(std::string_view text) noexcept;
TAVO_ALWAYS_INLINE std::optional<float> parse_decimal_float(std::string_view text) noexcept;

// ---------------------------------------------------------------------------
// Implementation.

namespace text_detail {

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

// --- Integer text ----------------------------------------------------------

// The magnitude of a run of n >= 1 bytes that must all be ASCII digits, when it
// has at most MaxDigits significant digits (leading zeros are free). MaxDigits
// is at most 19, so the result never wraps an unsigned 64-bit integer.
template <std::size_t MaxDigits>
TAVO_ALWAYS_INLINE bool parse_magnitude(const char* p, std::size_t n, std::uint64_t& out) noexcept {
    static_assert(MaxDigits <= 19);
    if (n > MaxDigits) [[unlikely]] {
        // Only leading zeros can bring a longer text into range.
        while (n >= 8 && load8(p) == kZeros8) {
            p += 8;
            n -= 8;
        }
        while (n > 0 && *p == '0') {
            ++p;
            --n;
        }
        if (n == 0) {
            out = 0;
            return true;
        }
        if (n > MaxDigits) return false;  // too many digits, or a non-digit: not this form
    }
    std::uint64_t v = 0;
    if (n > 8) {
        // 9 to 19 digits: the leading n % 8 (or 8), then full words.
        std::size_t head = n % 8 == 0 ? 8 : n % 8;
        const std::uint64_t w = load_digits_padded(p, head);
        if (!all_digits8(w)) return false;
        v = value8(w);
        p += head;
        n -= head;
        while (n > 0) {
            const std::uint64_t x = load8(p);
            if (!all_digits8(x)) return false;
            v = v * 100000000ULL + value8(x);
            p += 8;
            n -= 8;
        }
    } else {
        const std::uint64_t w = load_digits_padded(p, n);
        if (!all_digits8(w)) return false;
        v = value8(w);
    }
    out = v;
    return true;
}

// Steps over an optional leading "+" or "-" of a non-empty text, without a
// branch (signs are as common as not in real columns); true after "-".
TAVO_ALWAYS_INLINE bool take_sign(const char*& p, std::size_t& n) noexcept {
    const bool negative = *p == '-';
    const std::size_t sign = negative | (*p == '+');
    p += sign;
    n -= sign;
    return negative;
}

// The value of the magnitude with the text's sign through `out`, when Int holds
// it; false (and `out` untouched) otherwise. The limit and the negation by
// arithmetic on the sign, not a branch.
template <class Int>
TAVO_ALWAYS_INLINE bool signed_value(std::uint64_t magnitude, bool negative, Int& out) noexcept {
    using Unsigned = std::make_unsigned_t<Int>;
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<Int>::max()) + static_cast<std::uint64_t>(negative);
    if (magnitude > limit) return false;
    const Unsigned flip = static_cast<Unsigned>(0) - static_cast<Unsigned>(negative);
    out = static_cast<Int>(static_cast<Unsigned>((static_cast<Unsigned>(magnitude) ^ flip) - flip));
    return true;
}

// The integer text's value through `out`; false (and `out` untouched) when the
// text is not one that fits Int.
template <class Int, std::size_t MaxDigits>
TAVO_ALWAYS_INLINE bool parse_integer_into(std::string_view text, Int& out) noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    if (n == 0) return false;
    const bool negative = take_sign(p, n);
    if (n == 0) return false;
    std::uint64_t magnitude;
    if (!parse_magnitude<MaxDigits>(p, n, magnitude)) return false;
    return signed_value(magnitude, negative, out);
}

template <class Int, std::size_t MaxDigits>
TAVO_ALWAYS_INLINE std::optional<Int> parse_integer(std::string_view text) noexcept {
    Int value;
    if (!parse_integer_into<Int, MaxDigits>(text, value)) return std::nullopt;
    return value;
}

// --- Boolean text ----------------------------------------------------------

// Byte length of the White_Space character that starts at p, or 0.
inline std::size_t space_at(const uchar* p, std::size_t n) noexcept {
    const uchar c = p[0];
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0xC2) return 0;
    if (c == 0xC2) return n >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
    if (n < 3) return 0;
    switch (c) {
        case 0xE1:  // U+1680
            return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
        case 0xE2:
            if (p[1] == 0x80) {
                const uchar d = p[2];  // U+2000..U+200A, U+2028, U+2029, U+202F
                return (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF ? 3 : 0;
            }
            return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;  // U+205F
        case 0xE3:  // U+3000
            return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
        default:
            return 0;
    }
}

// Byte length of the White_Space character that ends just before end, or 0.
inline std::size_t space_before(const uchar* end, std::size_t n) noexcept {
    const uchar c = end[-1];
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0x80) return 0;
    if (n >= 2 && end[-2] == 0xC2 && (c == 0x85 || c == 0xA0)) return 2;
    if (n >= 3 && space_at(end - 3, 3) == 3) return 3;
    return 0;
}

// ASCII-only case folding: c | 0x20 equals a lower-case letter only for that
// letter and its capital.
inline bool word_is(const char* p, const char* word, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        if ((static_cast<uchar>(p[i]) | 0x20) != static_cast<uchar>(word[i])) return false;
    }
    return true;
}

constexpr std::uint32_t kTrue4 = 't' | 'r' << 8 | 'u' << 16 | 'e' << 24;
constexpr std::uint32_t kFals4 = 'f' | 'a' << 8 | 'l' << 16 | 's' << 24;

// "true" / "false" in any ASCII case, for exactly the n bytes at p. Both words
// are compared at once, so a column mixing them has no branch to mispredict.
TAVO_ALWAYS_INLINE std::optional<bool> bool_word(const char* p, std::size_t n) noexcept {
    if (n - 4 > 1) return std::nullopt;  // neither 4 nor 5 bytes
    const std::uint64_t head = load4(p) | 0x20202020U;
    const bool is_true = (n == 4) & (head == kTrue4);
    const bool is_false =
        (n == 5) & (head == kFals4) & ((static_cast<uchar>(p[n - 1]) | 0x20) == 'e');
    if (!(is_true | is_false)) return std::nullopt;
    return is_true;
}

// --- Decimal text ----------------------------------------------------------

template <class T>
struct FloatTraits;

template <>
struct FloatTraits<double> {
    using Bits = std::uint64_t;
    static constexpr Bits kNaN = 0x7FF8000000000000ULL;
    static constexpr Bits kSign = 0x8000000000000000ULL;
    static constexpr std::uint64_t kMaxExactMantissa = 1ULL << 53;
    static constexpr int kMaxExactPow10 = 22;
    static constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
};

template <>
struct FloatTraits<float> {
    using Bits = std::uint32_t;
    static constexpr Bits kNaN = 0x7FC00000U;
    static constexpr Bits kSign = 0x80000000U;
    static constexpr std::uint64_t kMaxExactMantissa = 1ULL << 24;
    static constexpr int kMaxExactPow10 = 10;
    static constexpr float kPow10[11] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                         1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
};

// What the scan of a number knows when the exact fast path does not apply.
struct DecimalNumber {
    const char* begin;       // the text after the sign
    const char* digits_end;  // end of the digits (and point), start of any exponent
    const char* end;         // end of the text
    bool negative;
    bool exact;                       // at most 19 significant digits: `mantissa` is exact
    std::uint64_t mantissa;           // all digits as one integer, when `exact`
    std::int64_t exponent;            // value = all digits as one integer * 10^exponent
    std::uint64_t explicit_exponent;  // magnitude of the written exponent, saturated
};

// The correctly rounded value of mantissa * 10^exponent (a mantissa of at most
// 19 digits) by the 128-bit power-of-five product (Eisel-Lemire), with the
// sign bit set when `negative`; false in the very rare cases it cannot decide
// (and always when the build has no fast_float). Few arguments, all in
// registers: the common exact texts beyond the exact fast path (a mantissa
// above 2^53, or a power of ten beyond 10^22) take it.
bool eisel_lemire(std::uint64_t mantissa, std::int64_t exponent, bool negative, double& out) noexcept;
bool eisel_lemire(std::uint64_t mantissa, std::int64_t exponent, bool negative, float& out) noexcept;

// Correctly rounded conversion of a number the fast path left (text_forms.cpp).
double convert_decimal_slow(const DecimalNumber& number, double) noexcept;
float convert_decimal_slow(const DecimalNumber& number, float) noexcept;

// The written exponent is accumulated with saturation here. Any text held in
// memory has far fewer digits than this, so digits and exponent combine exactly.
constexpr std::uint64_t kExponentCap = 100000000000000000ULL;  // 1e17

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

template <class T>
inline T with_sign(T magnitude, bool negative) noexcept {
    return negative ? -magnitude : magnitude;
}

// The magnitude with the sign bit set after "-", without a branch: signs are
// as common as not in real columns, and a mispredicted sign costs more than
// the rest of a short cell.
template <class T>
TAVO_ALWAYS_INLINE T or_sign(T magnitude, bool negative) noexcept {
    using Bits = typename FloatTraits<T>::Bits;
    return std::bit_cast<T>(static_cast<Bits>(std::bit_cast<Bits>(magnitude) |
                                              (static_cast<Bits>(negative) << (sizeof(Bits) * 8 - 1))));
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

// The correctly rounded value of mantissa * 10^exponent for an exact mantissa
// of at most 19 digits, with the sign bit set when `negative`: one IEEE
// multiplication or division when the mantissa and the power of ten are both
// exact in T (so the exact value is rounded once), else Eisel-Lemire. False in
// the very rare cases neither decides.
template <class T>
TAVO_ALWAYS_INLINE bool exact_mantissa_value(std::uint64_t mantissa, std::int64_t exponent, bool negative,
                                             T& out) noexcept {
    using Tr = FloatTraits<T>;
    if (mantissa <= Tr::kMaxExactMantissa && exponent >= -Tr::kMaxExactPow10 &&
        exponent <= Tr::kMaxExactPow10) [[likely]] {
        const T m = static_cast<T>(mantissa);
        const T v = exponent >= 0 ? m * Tr::kPow10[exponent] : m / Tr::kPow10[-exponent];
        out = or_sign(v, negative);
        return true;
    }
    return eisel_lemire(mantissa, exponent, negative, out);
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

// --- Cells inside the document ---------------------------------------------
//
// Most cells lie well inside the document, with more of it before and after
// them. For such a cell the column loops call the *_ahead forms below, which
// load whole words and vectors around the cell whatever its length: bytes
// outside the cell are loaded but masked off, never used. The digit runs then
// come from one vector compare, and each run is converted by loading the word
// that ends where the run ends, with the bytes before the run turned into
// leading zeros; the forms above walk the text a word at a time instead,
// branching on how much of it is left. Results are exactly those of the forms
// above, which the *_ahead forms hand every rarer shape to.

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
    const char* p = text.data();
    std::size_t n = text.size();
    if (n == 0) return false;
    const bool negative = take_sign(p, n);
    // No digit, or more than 16 (left to the general form).
    if (n - 1 >= 16) [[unlikely]] return parse_integer_outlined<Int, MaxDigits>(text, out);
    if ((digit_lanes(p).nondigit & ((1u << n) - 1)) != 0) return false;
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
    const char* p = text.data();
    std::size_t n = text.size();
    if (n == 0) return false;
    const bool negative = take_sign(p, n);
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

}  // namespace text_detail

TAVO_ALWAYS_INLINE std::optional<bool> parse_bool(std::string_view text) noexcept {
    using namespace text_detail;
    const char* c = text.data();
    std::size_t n = text.size();
    // The common cells: a bare word, or anything not starting or ending in a
    // possible white space byte (ASCII letters, digits, punctuation).
    if (const auto r = bool_word(c, n)) return r;
    if (n == 0) return std::nullopt;
    const auto first = static_cast<uchar>(c[0]);
    const auto last = static_cast<uchar>(c[n - 1]);
    const bool may_trim = first <= 0x20 || first >= 0x80 || last <= 0x20 || last >= 0x80;
    if (!may_trim) return std::nullopt;
    const uchar* p = reinterpret_cast<const uchar*>(c);
    while (n > 0) {
        const std::size_t s = space_at(p, n);
        if (s == 0) break;
        p += s;
        n -= s;
    }
    while (n > 0) {
        const std::size_t s = space_before(p + n, n);
        if (s == 0) break;
        n -= s;
    }
    return bool_word(reinterpret_cast<const char*>(p), n);
}

TAVO_ALWAYS_INLINE std::optional<std::int32_t> parse_int32(std::string_view text) noexcept {
    return text_detail::parse_integer<std::int32_t, 10>(text);
}

TAVO_ALWAYS_INLINE std::optional<std::int64_t> parse_int64(std::string_view text) noexcept {
    return text_detail::parse_integer<std::int64_t, 19>(text);
}

TAVO_ALWAYS_INLINE std::optional<double> parse_decimal_double(std::string_view text) noexcept {
    double value;
    if (!text_detail::parse_decimal_into(text, value)) return std::nullopt;
    return value;
}

TAVO_ALWAYS_INLINE std::optional<float> parse_decimal_float(std::string_view text) noexcept {
    float value;
    if (!text_detail::parse_decimal_into(text, value)) return std::nullopt;
    return value;
}

}  // namespace csvtavo
