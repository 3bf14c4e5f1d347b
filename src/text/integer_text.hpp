#pragma once
// The integer text forms: which texts are 32- and 64-bit integer text, and
// their values, converted a word at a time.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "src/text/always_inline.hpp"
#include "src/text/digit_words.hpp"

namespace tavo::text {

// An optional "+" or "-" and then at least one ASCII digit, nothing else; the
// value must fit the width (never clamped or wrapped). Leading zeros allowed.
TAVO_ALWAYS_INLINE std::optional<std::int32_t> parse_int32(std::string_view text) noexcept;
TAVO_ALWAYS_INLINE std::optional<std::int64_t> parse_int64(std::string_view text) noexcept;

namespace detail {

// The magnitude of a run of n >= 1 bytes that must all be ASCII digits, when it
// has at most MaxDigits significant digits (leading zeros are free). MaxDigits
// is at most 19, so the result never wraps an unsigned 64-bit integer.
template <std::size_t MaxDigits>
TAVO_ALWAYS_INLINE bool parse_magnitude(const char* p, std::size_t n, std::uint64_t& out) noexcept {
    static_assert(MaxDigits <= 19);
    if (n > MaxDigits) [[unlikely]] {
        // Only leading zeros can bring a longer text into range.
        while (n >= 8 && load8(p) == kZeros8) {
            p += 8;
            n -= 8;
        }
        while (n > 0 && *p == '0') {
            ++p;
            --n;
        }
        if (n == 0) {
            out = 0;
            return true;
        }
        if (n > MaxDigits) return false;  // too many digits, or a non-digit: not this form
    }
    std::uint64_t v = 0;
    if (n > 8) {
        // 9 to 19 digits: the leading n % 8 (or 8), then full words.
        std::size_t head = n % 8 == 0 ? 8 : n % 8;
        const std::uint64_t w = load_digits_padded(p, head);
        if (!all_digits8(w)) return false;
        v = value8(w);
        p += head;
        n -= head;
        while (n > 0) {
            const std::uint64_t x = load8(p);
            if (!all_digits8(x)) return false;
            v = v * 100000000ULL + value8(x);
            p += 8;
            n -= 8;
        }
    } else {
        const std::uint64_t w = load_digits_padded(p, n);
        if (!all_digits8(w)) return false;
        v = value8(w);
    }
    out = v;
    return true;
}

// A text past its optional leading "+" or "-": where the rest starts, its
// length, and the sign (as split_sign or split_sign_flip gives it).
template <class Sign>
struct AfterSign {
    const char* p;
    std::size_t n;
    Sign sign;
};

// Steps over an optional leading "+" or "-" of a non-empty text, without a
// branch (signs are as common as not in real columns); the sign is true after
// "-".
TAVO_ALWAYS_INLINE AfterSign<bool> split_sign(std::string_view text) noexcept {
    const char* const p = text.data();
    const bool negative = *p == '-';
    const std::size_t sign = negative | (*p == '+');
    return {p + sign, text.size() - sign, negative};
}

// By a text's first byte: 1 for "+", -1 for "-", else 0.
struct SignSteps {
    std::int8_t of[256];
};

consteval SignSteps make_sign_steps() {
    SignSteps s{};
    s.of[static_cast<uchar>('+')] = 1;
    s.of[static_cast<uchar>('-')] = -1;
    return s;
}

inline constexpr SignSteps kSignSteps = make_sign_steps();

// split_sign by one table load, giving the sign as the mask of the negation:
// -1 after "-", else 0. The step over the sign is the entry's low bit.
TAVO_ALWAYS_INLINE AfterSign<std::int64_t> split_sign_flip(std::string_view text) noexcept {
    const char* const p = text.data();
    const std::int64_t step = kSignSteps.of[static_cast<uchar>(*p)];
    const std::size_t sign = static_cast<std::size_t>(step & 1);
    return {p + sign, text.size() - sign, step >> 1};
}

// The value of the magnitude with the text's sign, given as the mask of the
// negation (-1 after "-", else 0), through `out` when Int holds it; false (and
// `out` untouched) otherwise. The limit and the negation by arithmetic on the
// mask, not a branch. A 32-bit integer is signed in 64 bits instead (its forms
// hand it at most 16 digits, far below 2^63) and fits when it equals its low
// half sign-extended: one compare, no limit to choose.
template <class Int>
TAVO_ALWAYS_INLINE bool signed_value_flipped(std::uint64_t magnitude, std::int64_t flip, Int& out) noexcept {
    if constexpr (sizeof(Int) < sizeof(std::int64_t)) {
        const std::int64_t value = (static_cast<std::int64_t>(magnitude) ^ flip) - flip;
        if (value != static_cast<Int>(value)) return false;
        out = static_cast<Int>(value);
        return true;
    } else {
        using Unsigned = std::make_unsigned_t<Int>;
        const std::uint64_t limit =
            static_cast<std::uint64_t>(std::numeric_limits<Int>::max()) - static_cast<std::uint64_t>(flip);
        if (magnitude > limit) return false;
        const Unsigned mask = static_cast<Unsigned>(flip);
        out = static_cast<Int>(static_cast<Unsigned>((static_cast<Unsigned>(magnitude) ^ mask) - mask));
        return true;
    }
}

// The same with the sign as split_sign gives it.
template <class Int>
TAVO_ALWAYS_INLINE bool signed_value(std::uint64_t magnitude, bool negative, Int& out) noexcept {
    return signed_value_flipped(magnitude, -static_cast<std::int64_t>(negative), out);
}

// The integer text's value through `out`; false (and `out` untouched) when the
// text is not one that fits Int.
template <class Int, std::size_t MaxDigits>
TAVO_ALWAYS_INLINE bool parse_integer_into(std::string_view text, Int& out) noexcept {
    if (text.empty()) return false;
    const auto [p, n, negative] = split_sign(text);
    if (n == 0) return false;
    std::uint64_t magnitude;
    if (!parse_magnitude<MaxDigits>(p, n, magnitude)) return false;
    return signed_value(magnitude, negative, out);
}

template <class Int, std::size_t MaxDigits>
TAVO_ALWAYS_INLINE std::optional<Int> parse_integer(std::string_view text) noexcept {
    Int value;
    if (!parse_integer_into<Int, MaxDigits>(text, value)) return std::nullopt;
    return value;
}

}  // namespace detail

TAVO_ALWAYS_INLINE std::optional<std::int32_t> parse_int32(std::string_view text) noexcept {
    return detail::parse_integer<std::int32_t, 10>(text);
}

TAVO_ALWAYS_INLINE std::optional<std::int64_t> parse_int64(std::string_view text) noexcept {
    return detail::parse_integer<std::int64_t, 19>(text);
}

}  // namespace tavo::text
