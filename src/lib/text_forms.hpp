#pragma once
// The text forms a cell can have besides plain text: boolean text, 32- and
// 64-bit integer text and decimal text. Each form is one function that both
// decides whether a cell has the form and gives the value it denotes, so that
// inference (which only asks "does every cell fit?") and column building
// (which needs the value) can never disagree.
//
// None of these allocate, throw or read outside the given view.

#include <cstdint>
#include <optional>
#include <string_view>

namespace csvtavo {

// Trims leading and trailing Unicode White_Space (ASCII and the multi-byte
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), folds ASCII capitals only, then accepts exactly "true" or "false".
std::optional<bool> parse_bool(std::string_view text) noexcept;

// An optional "+" or "-" and then at least one ASCII digit, nothing else; the
// value must fit the width (never clamped or wrapped). Leading zeros allowed.
std::optional<std::int32_t> parse_int32(std::string_view text) noexcept;
std::optional<std::int64_t> parse_int64(std::string_view text) noexcept;

// Decimal text: an optional sign, then "inf", "infinity" or "nan" in any ASCII
// case, or digits with an optional "." and fraction (at least one digit in all)
// followed by an optional exponent ("e"/"E", optional sign, at least one digit).
// The value is the nearest binary64 / binary32, ties to even, rounded once from
// the exact decimal; overflow gives infinity and underflow zero, both with the
// text's sign. "nan" is the quiet NaN 0x7FF8000000000000 (0x7FC00000 for
// binary32), with the sign bit set after "-".
std::optional<double> parse_decimal_double(std::string_view text) noexcept;
std::optional<float> parse_decimal_float(std::string_view text) noexcept;

}  // namespace csvtavo
