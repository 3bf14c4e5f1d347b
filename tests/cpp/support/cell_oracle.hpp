/*
 * Judges cells in two steps built on the same parsers: a type id is inferred from sampled cell
 * texts, then each cell's stored bytes and invalid flag are compared with what its text means
 * under that type. Since both steps use the same text tests, a non-empty cell that let a type be
 * chosen also counts as valid under it. The decimal form has to be accepted before its bits are
 * computed. Nothing here keeps state, so cells can be checked in any order.
 */
#pragma once
// A second, deliberately plain reading of the cell text forms (boolean text,
// integer text, decimal text), of type inference and of the element each cell
// becomes. The fuzz target and the robustness tests compare every converted
// cell with it; it shares no code with the converter so that a fault there is not
// mirrored here. Decimal values come from the C library's strtod, which rounds
// correctly, after the form itself was checked here.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavotest {

namespace oracle_detail {

// Length of the White_Space character at the start (or the end) of `s`, or 0.
inline std::size_t space_prefix(std::string_view s) {
    // Returning 0 for empty text is what ends the trimming loops in oracle_bool once everything
    // has been removed.
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
    auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
    if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
    if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
        starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) {
        return 3;
    }
    // These eleven spaces share the lead bytes E2 80 and differ only in the third, so a range test
    // replaces eleven literals. The size test must come before s[2] is read.
    if (s.size() >= 3 && starts("\xE2\x80") && static_cast<unsigned char>(s[2]) >= 0x80 &&
        static_cast<unsigned char>(s[2]) <= 0x8A) {
        return 3;  // U+2000..U+200A
    }
    return 0;
}

// Tries tails of one, two and three bytes and accepts one only if a single space character fills
// it. For "true" followed by C2 A0, the tail A0 gives 0, then C2 A0 gives 2.
inline std::size_t space_suffix(std::string_view s) {
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        if (s.size() >= n && space_prefix(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `s` is folded, and only A to Z, so `lower` must already be lower case and the result does
// not depend on the locale.
inline bool equals_folded(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace oracle_detail

// Trims white space at both ends first, which the integer and decimal readers do not do: " true "
// is a boolean, but " 1" is not an integer. Text of spaces alone becomes empty and gives no value.
inline std::optional<bool> oracle_bool(std::string_view s) {
    using namespace oracle_detail;
    while (std::size_t n = space_prefix(s)) s.remove_prefix(n);
    while (std::size_t n = space_suffix(s)) s.remove_suffix(n);
    if (equals_folded(s, "true")) return true;
    if (equals_folded(s, "false")) return false;
    return std::nullopt;
}

// The value of an integer text of 32 or 64 bits.
inline std::optional<std::int64_t> oracle_integer(std::string_view s, int bits) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // A lone sign has no digits and is no integer.
    if (s.empty()) return std::nullopt;
    // The magnitude limit: 2^(bits-1) for a negative value, 2^(bits-1) - 1 otherwise.
    const std::uint64_t limit = (std::uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
    std::uint64_t v = 0;
    for (char c : s) {
        if (!oracle_detail::is_digit(c)) return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never passes the limit or wraps. With 32 bits and v =
        // 214748364, the digit 8 is refused for a positive text, as (2147483647 - 8) / 10 is
        // 214748363, but accepted after a minus sign, where the limit is 2147483648.
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // The magnitude 2^63 does not fit in int64_t, so it cannot be cast and negated like the
    // others.
    if (negative) return v == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(v);
    return static_cast<std::int64_t>(v);
}

inline bool oracle_is_decimal(std::string_view s) {
    using oracle_detail::is_digit;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (oracle_detail::equals_folded(s, "inf") || oracle_detail::equals_folded(s, "infinity") ||
        oracle_detail::equals_folded(s, "nan")) {
        return true;
    }
    std::size_t i = 0, digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    // Digits on both sides of the point are counted together, so "1." and ".5" pass while "."
    // fails.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    // Leftover characters reject the text. This keeps out forms strtod would read, such as "0x10",
    // where the scan stops at the x.
    return i == s.size();
}

// The bits of the double a decimal text denotes.
inline std::uint64_t oracle_double_bits(std::string_view s) {
    // The sign is taken off here and put back as the top bit at the end, so "-0" and "-nan" keep
    // it.
    const bool negative = !s.empty() && s[0] == '-';
    std::string_view unsigned_text = s;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) unsigned_text.remove_prefix(1);
    std::uint64_t bits;
    if (oracle_detail::equals_folded(unsigned_text, "nan")) {
        bits = 0x7FF8000000000000ull;
    } else if (oracle_detail::equals_folded(unsigned_text, "inf") ||
               oracle_detail::equals_folded(unsigned_text, "infinity")) {
        bits = 0x7FF0000000000000ull;
    } else {
        // strtod needs a terminating zero, which a string_view does not promise, hence the copy.
        const std::string text(unsigned_text);
        const double d = std::strtod(text.c_str(), nullptr);
        std::memcpy(&bits, &d, sizeof bits);
    }
    return negative ? bits | 0x8000000000000000ull : bits;
}

// The only ids oracle_infer returns; oracle_check_cell reports any other.
constexpr std::uint8_t kTypeBool = 0x01, kTypeInt = 0x02, kTypeLong = 0x03, kTypeDouble = 0x05,
                       kTypeString = 0x0A;

// Tries types from narrowest to widest, and the order matters: every Int text is also a Long text
// and a decimal text. "1" and "" give Int, "1" and "3000000000" give Long, "1" and "x" give
// String.
inline std::uint8_t oracle_infer(const std::vector<std::string_view>& sample) {
    std::vector<std::string_view> candidates;
    for (std::string_view c : sample) {
        if (!c.empty()) candidates.push_back(c);
    }
    // Without this, `all` would hold for an empty list and the answer would be Bool.
    if (candidates.empty()) return kTypeString;
    auto all = [&](auto test) {
        for (std::string_view c : candidates) {
            if (!test(c)) return false;
        }
        return true;
    };
    if (all([](std::string_view c) { return oracle_bool(c).has_value(); })) return kTypeBool;
    if (all([](std::string_view c) { return oracle_integer(c, 32).has_value(); })) return kTypeInt;
    if (all([](std::string_view c) { return oracle_integer(c, 64).has_value(); })) return kTypeLong;
    if (all(oracle_is_decimal)) return kTypeDouble;
    return kTypeString;
}

// Checks the element a cell became in a column of `type`; returns what is
// wrong, or the empty text when element and flag are right.
inline std::string oracle_check_cell(std::uint8_t type, std::string_view cell, std::string_view element,
                                     bool invalid) {
    auto little_endian = [&](std::size_t width) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width && i < element.size(); ++i) {
            // The cast to unsigned char stops bytes of 0x80 and above from being sign-extended
            // over the higher bytes.
            v |= std::uint64_t(static_cast<unsigned char>(element[i])) << (8 * i);
        }
        return v;
    };
    auto flag = [&](bool valid) -> std::string {
        // The two flags have opposite meanings, so equal values are the mismatch.
        if (valid == invalid) return valid ? "a valid cell is flagged invalid" : "an invalid cell is not flagged";
        return {};
    };
    switch (type) {
        case kTypeString:
            if (auto f = flag(!cell.empty()); !f.empty()) return f;
            return element == cell ? std::string() : "string element differs from the cell";
        case kTypeBool: {
            const auto b = oracle_bool(cell);
            if (auto f = flag(b.has_value()); !f.empty()) return f;
            // An invalid cell must still hold a zero element, here and in the numeric cases.
            return element.size() == 1 && element[0] == (b.value_or(false) ? 1 : 0) ? std::string()
                                                                                  : "wrong Bool element";
        }
        case kTypeInt:
        case kTypeLong: {
            const std::size_t width = type == kTypeInt ? 4 : 8;
            const auto v = oracle_integer(cell, type == kTypeInt ? 32 : 64);
            if (auto f = flag(v.has_value()); !f.empty()) return f;
            if (element.size() != width) return "integer element of the wrong width";
            // Going through int32_t and uint32_t keeps the wanted value to 32 bits: -1 becomes
            // 0xFFFFFFFF, matching the four bytes read without sign extension.
            const std::uint64_t want = width == 4 ? std::uint32_t(std::int32_t(v.value_or(0)))
                                                  : std::uint64_t(v.value_or(0));
            return little_endian(width) == want ? std::string() : "wrong integer element";
        }
        case kTypeDouble: {
            const bool valid = oracle_is_decimal(cell);
            if (auto f = flag(valid); !f.empty()) return f;
            if (element.size() != 8) return "Double element of the wrong width";
            const std::uint64_t want = valid ? oracle_double_bits(cell) : 0;
            // Comparing bits rather than doubles lets NaN match itself and tells 0.0 from -0.0.
            return little_endian(8) == want ? std::string() : "wrong Double element for \"" + std::string(cell) + "\"";
        }
        default:
            return "a column type the conversion never infers";
    }
}

}  // namespace tavotest
