#pragma once
// The boolean text form: "true" or "false" in any ASCII case, inside Unicode
// White_Space.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "src/text/always_inline.hpp"
#include "src/text/digit_words.hpp"

namespace tavo::text {

// Trims leading and trailing Unicode White_Space (ASCII and the multi-byte
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), folds ASCII capitals only, then accepts exactly "true" or "false".
TAVO_ALWAYS_INLINE std::optional<bool> parse_bool(std::string_view text) noexcept;

namespace detail {

// Byte length of the White_Space character that starts at p, or 0.
inline std::size_t space_at(const uchar* p, std::size_t n) noexcept {
    const uchar c = p[0];
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0xC2) return 0;
    if (c == 0xC2) return n >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
    if (n < 3) return 0;
    switch (c) {
        case 0xE1:  // U+1680
            return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
        case 0xE2:
            if (p[1] == 0x80) {
                const uchar d = p[2];  // U+2000..U+200A, U+2028, U+2029, U+202F
                return (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF ? 3 : 0;
            }
            return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;  // U+205F
        case 0xE3:  // U+3000
            return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
        default:
            return 0;
    }
}

// Byte length of the White_Space character that ends just before end, or 0.
inline std::size_t space_before(const uchar* end, std::size_t n) noexcept {
    const uchar c = end[-1];
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0x80) return 0;
    if (n >= 2 && end[-2] == 0xC2 && (c == 0x85 || c == 0xA0)) return 2;
    if (n >= 3 && space_at(end - 3, 3) == 3) return 3;
    return 0;
}

constexpr std::uint32_t kTrue4 = 't' | 'r' << 8 | 'u' << 16 | 'e' << 24;
constexpr std::uint32_t kFals4 = 'f' | 'a' << 8 | 'l' << 16 | 's' << 24;

// "true" / "false" in any ASCII case, for exactly the n bytes at p. Both words
// are compared at once, so a column mixing them has no branch to mispredict.
TAVO_ALWAYS_INLINE std::optional<bool> bool_word(const char* p, std::size_t n) noexcept {
    if (n - 4 > 1) return std::nullopt;  // neither 4 nor 5 bytes
    const std::uint64_t head = load4(p) | 0x20202020U;
    const bool is_true = (n == 4) & (head == kTrue4);
    const bool is_false =
        (n == 5) & (head == kFals4) & ((static_cast<uchar>(p[n - 1]) | 0x20) == 'e');
    if (!(is_true | is_false)) return std::nullopt;
    return is_true;
}

}  // namespace detail

TAVO_ALWAYS_INLINE std::optional<bool> parse_bool(std::string_view text) noexcept {
    using namespace detail;
    const char* c = text.data();
    std::size_t n = text.size();
    // The common cells: a bare word, or anything not starting or ending in a
    // possible white space byte (ASCII letters, digits, punctuation).
    if (const auto r = bool_word(c, n)) return r;
    if (n == 0) return std::nullopt;
    const auto first = static_cast<uchar>(c[0]);
    const auto last = static_cast<uchar>(c[n - 1]);
    const bool may_trim = first <= 0x20 || first >= 0x80 || last <= 0x20 || last >= 0x80;
    if (!may_trim) return std::nullopt;
    const uchar* p = reinterpret_cast<const uchar*>(c);
    while (n > 0) {
        const std::size_t s = space_at(p, n);
        if (s == 0) break;
        p += s;
        n -= s;
    }
    while (n > 0) {
        const std::size_t s = space_before(p + n, n);
        if (s == 0) break;
        n -= s;
    }
    return bool_word(reinterpret_cast<const char*>(p), n);
}

}  // namespace tavo::text
