#pragma once
// Raw little-endian stores into memory the caller has already reserved. The one
// place that knows the host byte order: everything else writes through these.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavo::le {

inline std::uint8_t* store_u32(std::uint8_t* at, std::uint32_t value) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(at, &value, 4);
    } else {
        at[0] = static_cast<std::uint8_t>(value);
        at[1] = static_cast<std::uint8_t>(value >> 8);
        at[2] = static_cast<std::uint8_t>(value >> 16);
        at[3] = static_cast<std::uint8_t>(value >> 24);
    }
    return at + 4;
}

inline std::uint8_t* store_u64(std::uint8_t* at, std::uint64_t value) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(at, &value, 8);
    } else {
        for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return at + 8;
}

// Loads eight bytes with the byte at the lowest address in the low-order bits.
inline std::uint64_t load_u64(const std::uint8_t* at) noexcept {
    std::uint64_t value;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, at, 8);
    } else {
        value = 0;
        for (int i = 0; i < 8; ++i) value |= std::uint64_t{at[i]} << (8 * i);
    }
    return value;
}

// The 7-bit packed form: seven bits per byte, low group first, 0x80 on every
// byte but the last. Writes 1 to 5 bytes; the caller reserved packed_int_size.
inline std::uint8_t* store_7bit(std::uint8_t* at, std::uint32_t value) noexcept {
    while (value >= 0x80u) {
        *at++ = static_cast<std::uint8_t>(value | 0x80u);
        value >>= 7;
    }
    *at++ = static_cast<std::uint8_t>(value);
    return at;
}

// Stores `count` fixed-width elements as little-endian words of their own
// width. On little-endian hosts memory already has that form: one memcpy.
template <class T>
std::uint8_t* store_array(std::uint8_t* at, const T* values, std::size_t count) noexcept {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    if (count == 0) return at;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(at, values, count * sizeof(T));
        return at + count * sizeof(T);
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            if constexpr (sizeof(T) == 4) {
                at = store_u32(at, std::bit_cast<std::uint32_t>(values[i]));
            } else {
                at = store_u64(at, std::bit_cast<std::uint64_t>(values[i]));
            }
        }
        return at;
    }
}

}  // namespace tavo::le
