// check_options: the one check of a conversion's options, and what they give the readers.
#include "src/convert/conversion_options.hpp"

#include <algorithm>
#include <utility>

namespace tavo::convert {

namespace {

// One ASCII character that the readers take as a structural byte.
bool one_usable_byte(const std::string& text) noexcept {
    // Only a one-byte string passes, so a character that takes two bytes in UTF-8 is refused here
    // by its length.
    if (text.size() != 1) return false;
    // Plain char may be signed; the cast makes a lone byte such as 0xE9 read as 233, so the upper
    // bound below refuses it.
    const auto b = static_cast<unsigned char>(text[0]);
    return b >= 1 && b <= 127 && text[0] != '\r' && text[0] != '\n';
}

}  // namespace

// Callable on options that were not checked: a separator or quote that is not exactly one byte
// leaves the dialect's default in place instead of being indexed.
csv::Dialect ConversionOptions::dialect() const noexcept {
    csv::Dialect d;
    if (separator.size() == 1) d.separator = separator[0];
    // An absent quote_char turns quoting off, which differs from keeping the default quote of a
    // fresh Dialect.
    if (!quote_char) {
        d.quote.reset();
    } else if (quote_char->size() == 1) {
        d.quote = (*quote_char)[0];
    }
    d.skip_rows = skip_rows;
    if (comment_prefix) d.comment = *comment_prefix;
    if (!d.valid()) return csv::Dialect();  // (never read with: check_options() refuses the options)
    return d;
}

// An unknown name reads as UTF-8 here because this function cannot report an error;
// check_options() is where such a name is refused.
encoding::Encoding ConversionOptions::encoding_kind() const noexcept {
    return encoding::encoding_named(encoding).value_or(encoding::Encoding::Utf8);
}

// Stops at the first broken rule and returns its message. Rules that need the table's column names
// are left to apply_overrides(), pick_columns() and column_names_for().
tavo::Expected<void, std::string> check_options(const ConversionOptions& options) {
    // The chunk loop needs at least one row per chunk to make progress.
    if (options.chunk_size == 0) return tavo::unexpected(std::string("chunk_size must be at least 1"));
    if (!one_usable_byte(options.separator)) {
        return tavo::unexpected(std::string("separator must be one ASCII character other than NUL, CR and LF"));
    }
    if (options.quote_char) {
        if (!one_usable_byte(*options.quote_char)) {
            return tavo::unexpected(
                std::string("quote_char must be one ASCII character other than NUL, CR and LF, or None"));
        }
        // Both strings are known to be one byte long by now, so comparing them compares the two
        // structural bytes.
        if (*options.quote_char == options.separator) {
            return tavo::unexpected(std::string("quote_char must differ from the separator"));
        }
    }
    if (options.comment_prefix) {
        const std::string& prefix = *options.comment_prefix;
        // An empty prefix would match the start of every line, and one holding a line break could
        // not match within a single line.
        if (prefix.empty() || prefix.find_first_of("\r\n") != std::string::npos) {
            return tavo::unexpected(std::string("comment_prefix must be a non-empty text without CR or LF, or None"));
        }
    }
    for (const auto& [name, type] : options.schema_overrides) {
        using tavo::ValueType;
        if (type != ValueType::Bool && type != ValueType::Int && type != ValueType::Long && type != ValueType::Float &&
            type != ValueType::Double && type != ValueType::String) {
            return tavo::unexpected("schema_overrides: the type of column " + python_repr(name) +
                                    " must be Bool, Int, Long, Float, Double or String");
        }
    }
    // Absent columns means every column (see pick_columns()), so an empty list is refused rather
    // than taken as that.
    if (options.columns && options.columns->empty()) {
        return tavo::unexpected(std::string("columns must name at least one column"));
    }
    if (!encoding::encoding_named(options.encoding)) {
        return tavo::unexpected(
            std::string(R"(encoding must be one of "utf8", "utf8-lossy", "latin-1", "cp1252", "utf-16", not ")") +
            options.encoding + "\"");
    }
    return {};
}

// Quotes as Python does: single quotes, unless the text has a single quote and no double one. So
// it's becomes "it's", while a text with both kinds keeps single quotes outside and escapes those
// inside.
std::string python_repr(std::string_view text) {
    const bool single = text.find('\'') == std::string_view::npos || text.find('"') != std::string_view::npos;
    const char quote = single ? '\'' : '"';
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(1, quote);
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (ch == quote || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            // Other control bytes become two hex digits, high half first: 0x1B gives \x1b. Bytes
            // from 0x80 up fall to the last branch unchanged, which keeps UTF-8 sequences whole.
            out += "\\t";
        } else if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += ch;
        }
    }
    out += quote;
    return out;
}

// `types` and `inferred` are indexed by position in the pick, `names` by position in the table:
// with fields {0, 2}, an override of the third name sets types[1]. Every index in pick.fields must
// be below names.size(). On an error, overrides handled earlier stay applied.
tavo::Expected<void, std::string> apply_overrides(const ConversionOptions& options,
                                                  const std::vector<std::string>& names, const ColumnPick& pick,
                                                  std::vector<tavo::ValueType>& types, std::vector<bool>& inferred) {
    inferred.assign(types.size(), true);
    for (const auto& [name, type] : options.schema_overrides) {
        bool found = false;
        // No break after a match: columns that share a name all take the override.
        for (std::size_t c = 0; c < pick.fields.size() && c < types.size(); ++c) {
            if (names[pick.fields[c]] != name) continue;
            types[c] = type;
            inferred[c] = false;
            found = true;
        }
        // An override of a column that exists but was not picked is accepted and changes nothing;
        // only a name absent from the table is an error.
        if (!found && !pick.all()) found = std::find(names.begin(), names.end(), name) != names.end();
        if (!found) return tavo::unexpected("schema_overrides: no column is named " + python_repr(name));
    }
    return {};
}

// The result follows the table's order, not the order asked for: names a, b, c with columns {c, a}
// give fields {0, 2}. A name asked for twice is picked once, and a name several columns share
// picks them all.
tavo::Expected<ColumnPick, std::string> pick_columns(const ConversionOptions& options,
                                                     const std::vector<std::string>& names) {
    ColumnPick pick;
    // The width stays that of the whole table, even when fewer fields are picked.
    pick.width = names.size();
    if (!options.columns) {
        pick.fields.resize(names.size());
        for (std::size_t c = 0; c < names.size(); ++c) pick.fields[c] = c;
        return pick;
    }
    std::vector<bool> kept(names.size(), false);
    for (const std::string& name : *options.columns) {
        bool found = false;
        for (std::size_t c = 0; c < names.size(); ++c) {
            if (names[c] != name) continue;
            kept[c] = true;
            found = true;
        }
        if (!found) return tavo::unexpected("columns: no column is named " + python_repr(name));
    }
    for (std::size_t c = 0; c < names.size(); ++c) {
        if (kept[c]) pick.fields.push_back(c);
    }
    return pick;
}

// Explicit column_names win over the header, and generated names come last. Only the explicit
// names are checked against `width`; the header is returned as it came.
tavo::Expected<std::vector<std::string>, std::string> column_names_for(const ConversionOptions& options,
                                                                       std::vector<std::string> header,
                                                                       std::size_t width) {
    if (options.column_names) {
        if (options.column_names->size() != width) {
            return tavo::unexpected("column_names has " + std::to_string(options.column_names->size()) +
                                    (options.column_names->size() == 1 ? " name" : " names") + ", but the table has " +
                                    std::to_string(width) + (width == 1 ? " column" : " columns"));
        }
        return *options.column_names;
    }
    if (options.has_header) return header;
    std::vector<std::string> names;
    names.reserve(width);
    // Generated names count from 1: a width of 3 gives column_1, column_2 and column_3.
    for (std::size_t c = 0; c < width; ++c) names.push_back("column_" + std::to_string(c + 1));
    return names;
}

}  // namespace tavo::convert
