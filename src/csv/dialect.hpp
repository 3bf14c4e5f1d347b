#pragma once
// Dialect: the separator and the quote byte (or none) a CSV document is read with.
//
// The default is the comma and the double quote. With a quote byte, quoting
// follows one set of rules whatever the byte: a field that begins with it runs
// to the next one that is not doubled, a doubled one stands for itself, and the
// text after the closing one is kept up to the next separator or line end; the
// byte anywhere else is ordinary. With no quoting, every byte but the separator,
// CR and LF is ordinary, and fields end only at a separator or a line end.

#include <optional>

namespace tavo::csv {

struct Dialect {
    char separator = ',';
    std::optional<char> quote = '"';

    // The readers take only these: a separator and quote of one ASCII byte each
    // (not NUL), neither CR nor LF, and different from each other.
    constexpr bool valid() const noexcept {
        const auto usable = [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b >= 1 && b <= 127 && c != '\r' && c != '\n';
        };
        return usable(separator) && (!quote || (usable(*quote) && *quote != separator));
    }
    constexpr bool is_default() const noexcept { return separator == ',' && quote == '"'; }
    friend constexpr bool operator==(const Dialect&, const Dialect&) noexcept = default;
};

}  // namespace tavo::csv
