/*
 * Converts between bytes and hexadecimal text without shared state; from_hex accepts what to_hex
 * prints, since it skips the separating spaces.
 */
#pragma once
// Byte examples in tests are written as hexadecimal text ("61 2C 62 0A");
// from_hex turns such text into bytes, to_hex the other way for messages.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace csvtavotest {

inline std::string from_hex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    // Holds the pending first digit of a pair, 0 to 15, or -1 when none is waiting.
    int high = -1;
    for (char c : hex) {
        // Skipped even inside a pair, so "6 1" reads as "61"; a carriage return still throws.
        if (c == ' ' || c == '\n' || c == '\t') continue;
        const int v = nibble(c);
        if (v < 0) throw std::invalid_argument("not a hex digit in test data");
        if (high < 0) {
            high = v;
        } else {
            // "2C" gives 2 * 16 + 12 = 44, a comma.
            bytes.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits in test data");
    return bytes;
}

inline std::string to_hex(const void* data, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    // Unsigned bytes keep both digit indexes within 0 to 15; a negative char would index before
    // the table.
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) text.push_back(' ');
        text.push_back(digits[p[i] >> 4]);
        text.push_back(digits[p[i] & 15]);
    }
    return text;
}

inline std::string to_hex(std::string_view bytes) { return to_hex(bytes.data(), bytes.size()); }

}  // namespace csvtavotest
