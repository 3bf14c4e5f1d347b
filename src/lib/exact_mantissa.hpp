#pragma once
// The short exact forms of a decimal value, inline: an exact mantissa times a
// power of ten in one IEEE operation, else by Eisel-Lemire (exact_decimal.hpp).

#include <cstdint>

#include "src/lib/always_inline.hpp"
#include "src/lib/exact_decimal.hpp"
#include "src/lib/float_traits.hpp"

namespace csvtavo::text_detail {

// The correctly rounded value of mantissa * 10^exponent for an exact mantissa
// of at most 19 digits, with the sign bit set when `negative`: one IEEE
// multiplication or division when the mantissa and the power of ten are both
// exact in T (so the exact value is rounded once), else Eisel-Lemire (as
// `Lemire` takes it, exact_decimal.hpp). False in the very rare cases neither
// decides.
template <class Lemire = OutOfLineLemire, class T>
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
    return Lemire::value(mantissa, exponent, negative, out);
}

}  // namespace csvtavo::text_detail
