#pragma once
// The two binary formats a decimal text converts to (binary64 and binary32):
// their NaN and sign bits and the range in which a mantissa and a power of ten
// are exact, and setting the sign of a value.

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "src/text/always_inline.hpp"

namespace tavo::text::detail {

// By the format's widths: binary64 and binary32 alike.
template <class T>
struct FloatTraits {
    static_assert(std::numeric_limits<T>::is_iec559, "a binary64 or binary32 format");
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    static_assert(sizeof(Bits) == sizeof(T));
    // The significand's bits, the implicit one included (53 and 24).
    static constexpr int kDigits = std::numeric_limits<T>::digits;
    // The quiet NaN: the exponent's bits and the top bit of the fraction.
    static constexpr Bits kNaN = static_cast<Bits>(~Bits{0} >> 1) >> (kDigits - 2) << (kDigits - 2);
    static constexpr Bits kSign = Bits{1} << (sizeof(Bits) * 8 - 1);
    static constexpr std::uint64_t kMaxExactMantissa = std::uint64_t{1} << kDigits;
    // The largest k with 10^k exact: 10^k = 5^k * 2^k, exact while 5^k fits
    // the significand (22 and 10).
    static constexpr int kMaxExactPow10 = [] {
        int k = 0;
        for (std::uint64_t five = 5; five < kMaxExactMantissa; five *= 5) ++k;
        return k;
    }();
    // 10^0 to 10^kMaxExactPow10, each the product of exact values, so exact.
    static constexpr std::array<T, kMaxExactPow10 + 1> kPow10 = [] {
        std::array<T, kMaxExactPow10 + 1> pow10{};
        pow10[0] = T(1);
        for (int k = 1; k <= kMaxExactPow10; ++k) pow10[k] = pow10[k - 1] * T(10);
        return pow10;
    }();
};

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

}  // namespace tavo::text::detail
