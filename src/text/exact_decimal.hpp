#pragma once
// The exact slow path of the decimal forms, out of line (exact_decimal.cpp):
// the correctly rounded value of the decimal texts the short exact forms
// cannot convert (long mantissas, large exponents).

#include <cstdint>

#if defined(TAVO_HAVE_FAST_FLOAT)
#include <fast_float/fast_float.h>
#endif

#include "src/text/always_inline.hpp"

namespace tavo::text::detail {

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

// The forms that may take Eisel-Lemire name how: by default through the
// functions above, out of line.
struct OutOfLineLemire {
    template <class T>
    TAVO_ALWAYS_INLINE static bool value(std::uint64_t mantissa, std::int64_t exponent, bool negative,
                                         T& out) noexcept {
        return eisel_lemire(mantissa, exponent, negative, out);
    }
};

#if defined(TAVO_HAVE_FAST_FLOAT)
// The same inline, in a build with fast_float: the column loops take it so,
// where a call would cost a good part of the product and the loop's
// registers, and the functions above are it out of line.
struct InlineLemire {
    template <class T>
    TAVO_ALWAYS_INLINE static bool value(std::uint64_t mantissa, std::int64_t exponent, bool negative,
                                         T& out) noexcept {
        const fast_float::adjusted_mantissa am =
            fast_float::compute_float<fast_float::binary_format<T>>(exponent, mantissa);
        if (am.power2 < 0) return false;
        fast_float::to_float(negative, am, out);
        return true;
    }
};
#endif

// Correctly rounded conversion of a number the fast path left (exact_decimal.cpp).
double convert_decimal_slow(const DecimalNumber& number, double) noexcept;
float convert_decimal_slow(const DecimalNumber& number, float) noexcept;

}  // namespace tavo::text::detail
