#pragma once
// Dialect: the rules a CSV document is read with: the separator and the quote
// byte (or none), the lines skipped at the start, and the prefix of comment
// lines (or none).
//
// The default is the comma and the double quote, nothing skipped and no
// comments. With a quote byte, quoting follows one set of rules whatever the
// byte: a field that begins with it runs to the next one that is not doubled, a
// doubled one stands for itself, and the text after the closing one is kept up
// to the next separator or line end; the byte anywhere else is ordinary. With
// no quoting, every byte but the separator, CR and LF is ordinary, and fields
// end only at a separator or a line end.
//
// Lines (each ending at LF, CR LF or a lone CR):
//   skip_rows  lines dropped after a byte-order mark and before the first
//              record is read; quotes are not read in them.
//   comment    a line that begins with this text where a record would begin
//              (at the start, or after a record's terminator, an empty line or
//              another comment line) is dropped up to and with its line end; the
//              text anywhere else (inside a quoted field, after a field's first
//              byte) is data. Comment lines, like empty lines, are consumed as
//              the next record is read: its position is where that read began.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavo::csv {

struct Dialect {
    char separator = ',';
    std::optional<char> quote = '"';
    std::uint64_t skip_rows = 0;
    // Empty: no comments. The text it views outlives every reader of the dialect.
    std::string_view comment = {};

    // The readers take only these: a separator and quote of one ASCII byte each
    // (not NUL), neither CR nor LF, and different from each other; a comment
    // prefix without CR or LF.
    constexpr bool valid() const noexcept {
        const auto usable = [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b >= 1 && b <= 127 && c != '\r' && c != '\n';
        };
        if (comment.find_first_of("\r\n") != std::string_view::npos) return false;
        return usable(separator) && (!quote || (usable(*quote) && *quote != separator));
    }
    // The default separator and quote (whatever the line rules).
    constexpr bool is_default() const noexcept { return separator == ',' && quote == '"'; }
    // Whether the document's lines are all read as records or empty lines.
    constexpr bool plain_lines() const noexcept { return skip_rows == 0 && comment.empty(); }
    friend constexpr bool operator==(const Dialect&, const Dialect&) noexcept = default;
};

}  // namespace tavo::csv
