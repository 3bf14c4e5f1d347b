#include "src/lib/text_forms.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <system_error>

namespace csvtavo {
namespace {

using uchar = unsigned char;

// ---------------------------------------------------------------------------
// Word-at-a-time helpers. A "word" is 8 text bytes loaded so that the byte at
// the lowest address is the lowest byte of the integer, whatever the host order.

inline std::uint64_t load8(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

// The last n (< 8) bytes of a number as a word, padded in front with '0' so the
// padding adds leading zeros and leaves the value alone. Reads only [p, p + n).
inline std::uint64_t load_tail(const char* p, std::size_t n) noexcept {
    char buf[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
    std::memcpy(buf + (8 - n), p, n);
    return load8(buf);
}

constexpr std::uint64_t kZeros8 = 0x3030303030303030ULL;

// True when all eight bytes are ASCII digits. A byte at 0xFA or above carries
// into its neighbour when 6 is added, but its own high nibble already fails.
inline bool all_digits8(std::uint64_t w) noexcept {
    return ((w & 0xF0F0F0F0F0F0F0F0ULL) |
            (((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ==
           0x3333333333333333ULL;
}

// The value of eight ASCII digits, first digit most significant: pairs, then
// quads, then the whole, three multiplies and no branch.
inline std::uint32_t value8(std::uint64_t w) noexcept {
    w &= 0x0F0F0F0F0F0F0F0FULL;
    w = w * 10 + (w >> 8);  // even bytes: 10 * d[i] + d[i + 1]
    w &= 0x00FF00FF00FF00FFULL;
    w = w * 100 + (w >> 16);  // even 16-bit lanes: four-digit groups
    w &= 0x0000FFFF0000FFFFULL;
    w = w * 10000 + (w >> 32);  // low 32 bits: all eight digits
    return static_cast<std::uint32_t>(w);
}

inline bool is_digit(char c) noexcept { return static_cast<uchar>(c - '0') < 10; }

constexpr std::uint64_t kPow10[20] = {1ULL,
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

// ---------------------------------------------------------------------------
// Integer text.

// The magnitude of a run of n >= 1 bytes that must all be ASCII digits, when it
// has at most MaxDigits significant digits (leading zeros are free). MaxDigits
// is at most 19, so the result never wraps an unsigned 64-bit integer.
template <std::size_t MaxDigits>
inline bool parse_magnitude(const char* p, std::size_t n, std::uint64_t& out) noexcept {
    static_assert(MaxDigits <= 19);
    // Leading zeros: a word at a time, then byte by byte.
    while (n >= 8 && load8(p) == kZeros8) {
        p += 8;
        n -= 8;
    }
    while (n > 0 && *p == '0') {
        ++p;
        --n;
    }
    if (n > MaxDigits) return false;  // too many digits, or a non-digit: either way not this form
    std::uint64_t v = 0;
    while (n >= 8) {
        const std::uint64_t w = load8(p);
        if (!all_digits8(w)) return false;
        v = v * 100000000ULL + value8(w);
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        const std::uint64_t w = load_tail(p, n);
        if (!all_digits8(w)) return false;
        v = v * kPow10[n] + value8(w);
    }
    out = v;
    return true;
}

template <class Int, std::size_t MaxDigits>
inline std::optional<Int> parse_integer(std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    if (n == 0) return std::nullopt;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
        --n;
        if (n == 0) return std::nullopt;
    }
    std::uint64_t magnitude;
    if (!parse_magnitude<MaxDigits>(p, n, magnitude)) return std::nullopt;
    using Unsigned = std::make_unsigned_t<Int>;
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<Int>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) return std::nullopt;
    const Unsigned u = static_cast<Unsigned>(magnitude);
    return static_cast<Int>(negative ? static_cast<Unsigned>(0 - u) : u);
}

// ---------------------------------------------------------------------------
// White space for the boolean text.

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

// ---------------------------------------------------------------------------
// Decimal text.

template <class T>
struct FloatTraits;

template <>
struct FloatTraits<double> {
    using Bits = std::uint64_t;
    static constexpr Bits kNaN = 0x7FF8000000000000ULL;
    static constexpr Bits kSign = 0x8000000000000000ULL;
    static constexpr std::uint64_t kMaxExactMantissa = 1ULL << 53;
    static constexpr int kMaxExactPow10 = 22;
    // Decimal exponents of the leading digit beyond which the value surely
    // overflows (>= 1e309) or surely rounds to zero (< 1e-325, below half the
    // smallest subnormal 4.9e-324).
    static constexpr std::int64_t kSurelyInfinite = 309;
    static constexpr std::int64_t kSurelyZero = -325;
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
    // >= 1e39 overflows; < 1e-46 is below half the smallest subnormal 1.4e-45.
    static constexpr std::int64_t kSurelyInfinite = 39;
    static constexpr std::int64_t kSurelyZero = -47;
    static constexpr float kPow10[11] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                         1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
};

inline bool word_is(const char* p, const char* word, std::size_t n) noexcept {
    // ASCII-only case folding: c | 0x20 equals a lower-case letter only for that
    // letter and its capital.
    for (std::size_t i = 0; i < n; ++i) {
        if ((static_cast<uchar>(p[i]) | 0x20) != static_cast<uchar>(word[i])) return false;
    }
    return true;
}

// Significant digits kept when a text is too long or its exponent too large to
// hand to the library converter as it stands. The exact decimal value of a
// binary64 halfway point has at most 767 significant digits, so 800 digits and
// one sticky non-zero digit for everything cut off round exactly as the full text.
constexpr std::size_t kKeptDigits = 800;

// Texts up to this length with an explicit exponent up to this size go to the
// library converter unchanged; anything else is normalised first.
constexpr std::size_t kDirectTextLimit = 700;
constexpr std::uint64_t kDirectExponentLimit = 100000;

// The exponent is accumulated with saturation here; the digit count of any text
// in memory is far below this, so the combined exponent stays exact.
constexpr std::uint64_t kExponentCap = 100000000000000000ULL;  // 1e17

template <class T>
inline T with_sign(T magnitude, bool negative) noexcept {
    return negative ? -magnitude : magnitude;
}

template <class T>
T convert_slow(const char* begin, const char* digits_end, const char* end, bool negative,
               std::int64_t leading_exponent, std::uint64_t explicit_exponent) noexcept {
    using Tr = FloatTraits<T>;
    const T infinity = std::numeric_limits<T>::infinity();
    if (leading_exponent >= Tr::kSurelyInfinite) return with_sign(infinity, negative);
    if (leading_exponent <= Tr::kSurelyZero) return with_sign(T(0), negative);

    T value{};
    std::from_chars_result r;
    const std::size_t length = static_cast<std::size_t>(end - begin);
    if (length <= kDirectTextLimit && explicit_exponent <= kDirectExponentLimit) {
        r = std::from_chars(begin, end, value, std::chars_format::general);
        if (r.ptr != end && r.ec == std::errc()) r.ec = std::errc::invalid_argument;
    } else {
        // Normalise: the significant digits (at most kKeptDigits, then a sticky
        // '1' if any cut-off digit is non-zero) as an integer, and an exponent.
        char buf[kKeptDigits + 1 + 32];
        std::size_t k = 0;
        bool sticky = false;
        bool started = false;
        for (const char* p = begin; p != digits_end; ++p) {
            if (*p == '.') continue;
            if (!started) {
                if (*p == '0') continue;
                started = true;
            }
            if (k < kKeptDigits) {
                buf[k++] = *p;
            } else if (*p != '0') {
                sticky = true;
                break;
            }
        }
        std::int64_t exponent = leading_exponent - static_cast<std::int64_t>(k - 1);
        if (sticky) {
            buf[k++] = '1';
            --exponent;
        }
        buf[k++] = 'e';
        const auto tc = std::to_chars(buf + k, buf + sizeof buf, exponent);
        r = std::from_chars(buf, tc.ptr, value, std::chars_format::general);
        if (r.ptr != tc.ptr && r.ec == std::errc()) r.ec = std::errc::invalid_argument;
    }
    if (r.ec == std::errc()) return with_sign(value, negative);
    // Out of range: past the largest finite value, or below half the smallest
    // subnormal; the leading digit's exponent tells which.
    return with_sign(leading_exponent > 0 ? infinity : T(0), negative);
}

template <class T>
std::optional<T> parse_decimal(std::string_view text) noexcept {
    using Tr = FloatTraits<T>;
    const char* p = text.data();
    const char* const end = p + text.size();
    if (p == end) return std::nullopt;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
        if (p == end) return std::nullopt;
    }
    const char* const begin = p;

    if (!is_digit(*p) && *p != '.') {
        const std::size_t n = static_cast<std::size_t>(end - p);
        if ((n == 3 && word_is(p, "inf", 3)) || (n == 8 && word_is(p, "infinity", 8))) {
            return with_sign(std::numeric_limits<T>::infinity(), negative);
        }
        if (n == 3 && word_is(p, "nan", 3)) {
            return std::bit_cast<T>(
                static_cast<typename Tr::Bits>(Tr::kNaN | (negative ? Tr::kSign : 0)));
        }
        return std::nullopt;
    }

    // Mantissa: the first 19 significant digits in `mantissa`, their count (and
    // that of all further significant digits) in `significant`, and the power of
    // ten that scales `mantissa` to the text's value, before the explicit exponent.
    std::uint64_t mantissa = 0;
    std::size_t significant = 0;
    std::int64_t scale = 0;
    std::size_t digit_count = 0;  // all digits of both runs, zeros included

    const char* q = p;
    while (p != end && *p == '0') ++p;
    while (p != end && is_digit(*p)) {
        if (significant < 19) {
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
        } else {
            ++scale;
        }
        ++significant;
        ++p;
    }
    digit_count = static_cast<std::size_t>(p - q);
    if (p != end && *p == '.') {
        ++p;
        q = p;
        if (significant == 0) {
            while (p != end && *p == '0') {
                --scale;
                ++p;
            }
        }
        while (p != end && is_digit(*p)) {
            if (significant < 19) {
                mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
                --scale;
            }
            ++significant;
            ++p;
        }
        digit_count += static_cast<std::size_t>(p - q);
    }
    if (digit_count == 0) return std::nullopt;
    const char* const digits_end = p;

    std::uint64_t explicit_exponent = 0;
    bool exponent_negative = false;
    if (p != end) {
        if ((*p | 0x20) != 'e') return std::nullopt;
        ++p;
        if (p != end && (*p == '+' || *p == '-')) {
            exponent_negative = *p == '-';
            ++p;
        }
        if (p == end) return std::nullopt;
        do {
            if (!is_digit(*p)) return std::nullopt;
            if (explicit_exponent < kExponentCap) {
                explicit_exponent = explicit_exponent * 10 + static_cast<std::uint64_t>(*p - '0');
            }
            ++p;
        } while (p != end);
    }

    if (significant == 0) return with_sign(T(0), negative);  // only zeros
    const std::int64_t exponent =
        scale + (exponent_negative ? -static_cast<std::int64_t>(explicit_exponent)
                                   : static_cast<std::int64_t>(explicit_exponent));

    // Exact fast path: mantissa and power of ten both exact in T, so the one
    // IEEE multiplication or division rounds the exact value once.
    if (significant <= 19 && mantissa <= Tr::kMaxExactMantissa &&
        exponent >= -Tr::kMaxExactPow10 && exponent <= Tr::kMaxExactPow10) {
        const T m = static_cast<T>(mantissa);
        const T v = exponent >= 0 ? m * Tr::kPow10[exponent] : m / Tr::kPow10[-exponent];
        return with_sign(v, negative);
    }

    const std::int64_t leading_exponent =
        exponent + static_cast<std::int64_t>(std::min<std::size_t>(significant, 19)) - 1;
    return convert_slow<T>(begin, digits_end, end, negative, leading_exponent, explicit_exponent);
}

}  // namespace

std::optional<bool> parse_bool(std::string_view text) noexcept {
    const uchar* p = reinterpret_cast<const uchar*>(text.data());
    std::size_t n = text.size();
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
    const char* c = reinterpret_cast<const char*>(p);
    if (n == 4 && word_is(c, "true", 4)) return true;
    if (n == 5 && word_is(c, "false", 5)) return false;
    return std::nullopt;
}

std::optional<std::int32_t> parse_int32(std::string_view text) noexcept {
    return parse_integer<std::int32_t, 10>(text);
}

std::optional<std::int64_t> parse_int64(std::string_view text) noexcept {
    return parse_integer<std::int64_t, 19>(text);
}

std::optional<double> parse_decimal_double(std::string_view text) noexcept {
    return parse_decimal<double>(text);
}

std::optional<float> parse_decimal_float(std::string_view text) noexcept {
    return parse_decimal<float>(text);
}

}  // namespace csvtavo
