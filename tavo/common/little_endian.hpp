#pragma once
// Raw little-endian stores into memory the caller has already reserved. The one
// place that knows the host byte order: everything else writes through these.
// Each operation has a portable form that builds the bytes one by one; big-endian
// hosts use it, and tests compare it with the bulk form used on little-endian hosts.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tavo::le {

namespace portable {

// An unsigned word's bytes, the low-order byte first.
template <class UInt>
std::uint8_t* store_word(std::uint8_t* at, UInt value) noexcept {
    static_assert(std::is_unsigned_v<UInt>);
    for (std::size_t i = 0; i < sizeof(UInt); ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return at + sizeof(UInt);
}

inline std::uint8_t* store_u32(std::uint8_t* at, std::uint32_t value) noexcept { return store_word(at, value); }
inline std::uint8_t* store_u64(std::uint8_t* at, std::uint64_t value) noexcept { return store_word(at, value); }

inline std::uint64_t load_u64(const std::uint8_t* at) noexcept {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{at[i]} << (8 * i);
    return value;
}

// One element at a time, through its bit pattern.
template <class T>
std::uint8_t* store_array(std::uint8_t* at, const T* values, std::size_t count) noexcept {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    using Word = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    for (std::size_t i = 0; i < count; ++i) at = store_word(at, std::bit_cast<Word>(values[i]));
    return at;
}

}  // namespace portable

inline constexpr bool kLittleEndianHost = std::endian::native == std::endian::little;

// An unsigned word's bytes, the low-order byte first: on little-endian hosts
// the word as it lies in memory.
template <class UInt>
std::uint8_t* store_word(std::uint8_t* at, UInt value) noexcept {
    if constexpr (kLittleEndianHost) {
        std::memcpy(at, &value, sizeof(UInt));
        return at + sizeof(UInt);
    } else {
        return portable::store_word(at, value);
    }
}

inline std::uint8_t* store_u32(std::uint8_t* at, std::uint32_t value) noexcept { return store_word(at, value); }
inline std::uint8_t* store_u64(std::uint8_t* at, std::uint64_t value) noexcept { return store_word(at, value); }

// Loads eight bytes with the byte at the lowest address in the low-order bits.
inline std::uint64_t load_u64(const std::uint8_t* at) noexcept {
    if constexpr (kLittleEndianHost) {
        std::uint64_t value;
        std::memcpy(&value, at, 8);
        return value;
    } else {
        return portable::load_u64(at);
    }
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
    if constexpr (kLittleEndianHost) {
        std::memcpy(at, values, count * sizeof(T));
        return at + count * sizeof(T);
    } else {
        return portable::store_array(at, values, count);
    }
}

}  // namespace tavo::le
