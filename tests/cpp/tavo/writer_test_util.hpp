#pragma once
// Helpers for the format library's tests: byte comparisons read as hex text,
// and short builders for objects and value arrays.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tavo/writer/tavo_writer.hpp"
#include "tests/cpp/support/hex.hpp"

namespace tavotest {

// The buffer's bytes as "91 4C 01 ..." so that a failed comparison shows both sides.
inline std::string hex_of(const tavo::ByteBuffer& buffer) {
    return to_hex(buffer.data(), buffer.size());
}
inline std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    return to_hex(bytes.data(), bytes.size());
}
// Hex text in the canonical spelling of to_hex (upper case, single spaces).
inline std::string canon(std::string_view hex_text) {
    const auto bytes = from_hex(hex_text);
    return to_hex(bytes.data(), bytes.size());
}
// Hex text of `n` copies of one byte.
inline std::string repeat_hex(std::uint8_t byte, std::size_t n) {
    const std::vector<std::uint8_t> bytes(n, byte);
    return to_hex(bytes.data(), bytes.size());
}

inline tavo::StringList string_list(std::initializer_list<std::string_view> items) {
    tavo::StringList list;
    for (std::string_view item : items) list.push_back(item);
    list.freeze();
    return list;
}

inline tavo::BoolArray bools(std::initializer_list<int> flags) {
    std::vector<std::uint8_t> bytes;
    for (int flag : flags) bytes.push_back(static_cast<std::uint8_t>(flag));
    return tavo::BoolArray(std::move(bytes));
}

inline tavo::Object int_array(std::vector<std::int32_t> values) {
    return tavo::Object::make<tavo::ObjectKind::IntArray>(std::move(values));
}
inline tavo::Object text(std::string value) {
    return tavo::Object::make<tavo::ObjectKind::String>(std::move(value));
}
inline tavo::ValueArray plain(tavo::Object values) { return tavo::PlainArray{std::move(values)}; }

}  // namespace tavotest
