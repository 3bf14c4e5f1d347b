#pragma once
// The two binary formats a decimal text converts to (binary64 and binary32):
// their NaN and sign bits and the range in which a mantissa and a power of ten
// are exact, and setting the sign of a value.

#include <bit>
#include <cstdint>

#include "src/text/always_inline.hpp"

namespace tavo::text::detail {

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
