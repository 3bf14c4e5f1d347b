#pragma once
// The short exact forms of a decimal value, inline: an exact mantissa times a
// power of ten in one IEEE operation, else by Eisel-Lemire (exact_decimal.hpp).

#include <cstdint>

#include "src/text/always_inline.hpp"
#include "src/text/exact_decimal.hpp"
#include "src/text/float_traits.hpp"

namespace tavo::text::detail {

// The factor and divisor of exact_mantissa_value for each exact exponent.
template <class T>
struct ExactScale {
    // By exponent + kMaxExactPow10: the factor, then the divisor.
    T factors[2 * FloatTraits<T>::kMaxExactPow10 + 1][2];
};

template <class T>
consteval ExactScale<T> make_exact_scale() {
    using Tr = FloatTraits<T>;
    ExactScale<T> s{};
    for (int e = -Tr::kMaxExactPow10; e <= Tr::kMaxExactPow10; ++e) {
        s.factors[e + Tr::kMaxExactPow10][0] = e >= 0 ? Tr::kPow10[e] : T(1);
        s.factors[e + Tr::kMaxExactPow10][1] = e >= 0 ? T(1) : Tr::kPow10[-e];
    }
    return s;
}

template <class T>
inline constexpr ExactScale<T> kExactScale = make_exact_scale<T>();

// The correctly rounded value of mantissa * 10^exponent for an exact mantissa
// of at most 19 digits, with the sign bit set when `negative`: the exact
// mantissa times or over the exact power of ten when both are exact in T (so
// the exact value is rounded once), else Eisel-Lemire (as
// `Lemire` takes it, exact_decimal.hpp). False in the very rare cases neither
// decides.
//
// Both operations are taken, one of them by 1 (exact): m * 10^e / 1 for
// e >= 0, m * 1 / 10^-e below, so the value is still rounded once. A branch
// on the exponent's sign would be mispredicted half the time in a column of
// small and large values.
template <class Lemire = OutOfLineLemire, class T>
TAVO_ALWAYS_INLINE bool exact_mantissa_value(std::uint64_t mantissa, std::int64_t exponent, bool negative,
                                             T& out) noexcept {
    using Tr = FloatTraits<T>;
    // One unsigned compare for the exponent's range.
    const std::uint64_t at = static_cast<std::uint64_t>(exponent + Tr::kMaxExactPow10);
    if (mantissa <= Tr::kMaxExactMantissa && at <= 2 * static_cast<std::uint64_t>(Tr::kMaxExactPow10)) [[likely]] {
        const T* const scale = kExactScale<T>.factors[at];
        out = or_sign(static_cast<T>(mantissa) * scale[0] / scale[1], negative);
        return true;
    }
    return Lemire::value(mantissa, exponent, negative, out);
}

}  // namespace tavo::text::detail
