// BoolArray::encode_to_bit_array: booleans packed eight to a byte.
#include "tavo/bool_array.hpp"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tavo/common/little_endian.hpp"

namespace tavo {
namespace {

// Eight booleans (one byte each, lowest address first) to one byte, first
// boolean in the most significant bit.
inline std::uint8_t pack_eight(const std::uint8_t* flags) noexcept {
    std::uint64_t w = le::load_u64(flags);
    // Any nonzero byte counts as true: turn each byte into 0 or 1 without
    // carries between bytes ((b & 0x7F) + 0x7F reaches bit 7 iff b & 0x7F != 0).
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    w = ((((w & kLow7) + kLow7) | w) >> 7) & kOnes;
    // Byte j holds its flag at bit 8j. The multiplier has bits 63 - 9k, so the
    // product moves bit 8j to bit 63 - j, and no other partial product lands in
    // (or carries into) the top byte: bit 7 - j of the result is flag j.
    return static_cast<std::uint8_t>((w * 0x8040201008040201ull) >> 56);
}

#if defined(__SSE2__)
// Each byte's bits in reverse order.
constexpr std::array<std::uint8_t, 256> make_reversed_bytes() {
    std::array<std::uint8_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned r = 0;
        for (unsigned k = 0; k < 8; ++k) r |= ((b >> k) & 1u) << (7 - k);
        table[b] = static_cast<std::uint8_t>(r);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kReversedBytes = make_reversed_bytes();

// Sixteen booleans to two bytes: one compare and a mask of the true ones (bit
// j for boolean j), each byte of it reversed for the first-in-top order.
inline void pack_sixteen(const std::uint8_t* flags, std::uint8_t* out) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(flags));
    const unsigned zero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
    const unsigned set = ~zero;
    out[0] = kReversedBytes[set & 0xFFu];
    out[1] = kReversedBytes[(set >> 8) & 0xFFu];
}
#endif

}  // namespace

BitArray BoolArray::encode_to_bit_array() const { return encode_to_bit_array(values_); }

BitArray BoolArray::encode_to_bit_array(std::span<const std::uint8_t> values) {
    BitArray bits;
    const std::size_t n = values.size();
    bits.bit_count = n;
    if (n == 0) return bits;

    bits.bytes.resize(n / 8 + (n % 8 != 0 ? 1 : 0));  // exact size, one allocation
    const std::uint8_t* in = values.data();
    std::uint8_t* out = bits.bytes.data();
    const std::size_t full = n / 8;
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 2 <= full; i += 2) pack_sixteen(in + 8 * i, out + i);
#endif
    for (; i < full; ++i) out[i] = pack_eight(in + 8 * i);

    if (const std::size_t rest = n % 8; rest != 0) {
        std::uint8_t last = 0;
        for (std::size_t j = 0; j < rest; ++j) {
            if (in[8 * full + j] != 0) last |= static_cast<std::uint8_t>(0x80u >> j);
        }
        out[full] = last;
    }
    return bits;
}

}  // namespace tavo
