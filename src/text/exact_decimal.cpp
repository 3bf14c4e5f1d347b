// The decimal texts the inline fast path cannot convert exactly: more than 19
// significant digits, a mantissa beyond the exact range of the type, or a power
// of ten beyond the exactly representable ones. These go to a correctly
// rounding library converter (fast_float when the build found it, else the
// standard library's from_chars), on a text that our own scan has already
// checked against the decimal grammar.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <system_error>

#include "src/text/digit_words.hpp"
#include "src/text/exact_decimal.hpp"
#include "src/text/float_traits.hpp"

#if defined(TAVO_HAVE_FAST_FLOAT)
#include <fast_float/fast_float.h>
#endif

namespace tavo::text::detail {
namespace {

template <class T>
struct Range;

// Decimal exponents of the leading significant digit beyond which the value
// surely overflows or surely rounds to zero, whatever the digits.
template <>
struct Range<double> {
    static constexpr std::int64_t kSurelyInfinite = 309;  // >= 1e309 > 1.8e308
    static constexpr std::int64_t kSurelyZero = -325;     // < 1e-324 < 2.47e-324, half the least subnormal
};
template <>
struct Range<float> {
    static constexpr std::int64_t kSurelyInfinite = 39;  // >= 1e39 > 3.4e38
    static constexpr std::int64_t kSurelyZero = -47;     // < 1e-46 < 7.0e-46, half the least subnormal
};

// Significant digits kept when a text is too long, or its exponent too large,
// to hand to the library converter as it stands. The exact decimal expansion of
// a binary64 halfway point has at most 767 significant digits, so the first 800
// digits plus one sticky non-zero digit for everything cut off round exactly as
// the full text does.
constexpr std::size_t kKeptDigits = 800;

// Texts up to this length, with a written exponent up to this size, go to the
// library converter unchanged; the converters saturate long exponents on their
// own, which is only exact when no long run of digits offsets the exponent.
constexpr std::size_t kDirectTextLimit = 700;
constexpr std::uint64_t kDirectExponentLimit = 100000;

template <class T>
std::from_chars_result library_from_chars(const char* first, const char* last, T& value) noexcept {
#if defined(TAVO_HAVE_FAST_FLOAT)
    const auto r = fast_float::from_chars(first, last, value, fast_float::chars_format::general);
    return {r.ptr, r.ec};
#else
    return std::from_chars(first, last, value, std::chars_format::general);
#endif
}

template <class T>
T convert_slow(const DecimalNumber& d) noexcept {
    const T infinity = std::numeric_limits<T>::infinity();

#if defined(TAVO_HAVE_FAST_FLOAT)
    // An exact mantissa of at most 19 digits: the 128-bit power-of-five
    // product (Eisel-Lemire) decides the rounding in all but very rare cases,
    // which it leaves to the steps below. Out of range exponents give zero or
    // infinity directly.
    if (T value; d.exact && InlineLemire::value(d.mantissa, d.exponent, d.negative, value)) return value;
#endif

    // The leading significant digit's decimal exponent.
    const char* q = d.begin;
    while (q != d.digits_end && (*q == '0' || *q == '.')) ++q;
    std::int64_t significant = 0;
    if (d.exact) {
        while (significant < 19 && d.mantissa >= kPow10[significant]) ++significant;
    } else {
        significant = d.digits_end - q;
        for (const char* r = q; r != d.digits_end; ++r) significant -= *r == '.';
    }
    if (significant == 0) return with_sign(T(0), d.negative);
    const std::int64_t leading_exponent = d.exponent + significant - 1;
    if (leading_exponent >= Range<T>::kSurelyInfinite) return with_sign(infinity, d.negative);
    if (leading_exponent <= Range<T>::kSurelyZero) return with_sign(T(0), d.negative);

    T value{};
    std::from_chars_result r;
    const std::size_t length = static_cast<std::size_t>(d.end - d.begin);
    if (length <= kDirectTextLimit && d.explicit_exponent <= kDirectExponentLimit) {
        r = library_from_chars(d.begin, d.end, value);
        if (r.ec == std::errc() && r.ptr != d.end) r.ec = std::errc::invalid_argument;
    } else {
        // Normalise: the significant digits (at most kKeptDigits, then a sticky
        // '1' if any cut-off digit is non-zero) as one integer, and an exponent.
        char buf[kKeptDigits + 1 + 32];
        std::size_t k = 0;
        bool sticky = false;
        for (const char* p = q; p != d.digits_end; ++p) {
            if (*p == '.') continue;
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
        r = library_from_chars(buf, tc.ptr, value);
        if (r.ec == std::errc() && r.ptr != tc.ptr) r.ec = std::errc::invalid_argument;
    }
    if (r.ec == std::errc()) return with_sign(value, d.negative);
    // Out of range (a converter that reports it leaves the value untouched):
    // past the largest finite value or below half the least subnormal, and the
    // leading digit's exponent tells which.
    return with_sign(leading_exponent > 0 ? infinity : T(0), d.negative);
}

template <class T>
bool eisel_lemire_of(std::uint64_t mantissa, std::int64_t exponent, bool negative, T& out) noexcept {
#if defined(TAVO_HAVE_FAST_FLOAT)
    return InlineLemire::value(mantissa, exponent, negative, out);
#else
    (void)mantissa, (void)exponent, (void)negative, (void)out;
    return false;
#endif
}

}  // namespace

bool eisel_lemire(std::uint64_t mantissa, std::int64_t exponent, bool negative, double& out) noexcept {
    return eisel_lemire_of(mantissa, exponent, negative, out);
}

bool eisel_lemire(std::uint64_t mantissa, std::int64_t exponent, bool negative, float& out) noexcept {
    return eisel_lemire_of(mantissa, exponent, negative, out);
}

double convert_decimal_slow(const DecimalNumber& number, double) noexcept {
    return convert_slow<double>(number);
}

float convert_decimal_slow(const DecimalNumber& number, float) noexcept {
    return convert_slow<float>(number);
}

}  // namespace tavo::text::detail
