// ByteCursor: the reader's checked primitive reads, and its failure texts.
#include "tavo/reader/byte_cursor.hpp"

#include <bit>

#include "tavo/common/utf8_check.hpp"

static_assert(std::endian::native == std::endian::little,
              "the reader reads the file's little-endian numbers in place");

namespace tavo {

// Keeps only the first failure: once error_ is set, later calls leave its offset and text alone.
// The result is false in every case, so that a caller can record the failure and leave with one
// return statement.
bool ByteCursor::fail(std::size_t offset, std::string_view reason) {
    if (error_) return false;
    std::string text;
    switch (context_) {
        case Context::None: break;
        case Context::Metadata: text = "table metadata: "; break;
        case Context::Slice: text = "table slice " + std::to_string(slice_) + ": "; break;
        case Context::Column:
            text = "table slice " + std::to_string(slice_) + ", column " + std::to_string(column_) + ": ";
            break;
    }
    text += reason;
    error_ = FormatError{offset, std::move(text)};
    return false;
}

// Reported at pos_, with both the wanted and the remaining count, e.g. "needs 3 bytes, 1 left".
bool ByteCursor::fail_truncated(std::size_t n, Label what) {
    return fail(pos_, "truncated " + what.text() + ": needs " + plural(n, "byte") + ", " +
                          std::to_string(left()) + " left");
}

bool ByteCursor::fail_negative(std::int32_t v, Label what) {
    return fail(pos_, what.text() + " " + std::to_string(v) + " is negative");
}

bool ByteCursor::flag(Label what, bool* out) {
    // Taken before the read, so that a bad value is reported at its own byte and not at the one
    // after it.
    const std::size_t at = pos_;
    std::uint8_t b{};
    if (!u8(what, &b)) return false;
    if (b > 1) return fail(at, what.text() + " " + hex_byte(b) + " is neither 00 nor 01");
    *out = b == 1;
    return true;
}

bool ByteCursor::value_type(Label what, ValueType* out) {
    const std::size_t at = pos_;
    std::uint8_t b{};
    if (!u8(what, &b)) return false;
    // Ids with no type, such as 0x0B between String and Binary, come back empty and fail here;
    // *out is written only for a known id.
    const auto type = value_type_of(b);
    if (!type) return fail(at, what.text() + " " + hex_byte(b) + " is not a value type");
    *out = *type;
    return true;
}

// Copies the text for callers that must outlive the input. On failure the caller's string is left
// as it was.
bool ByteCursor::name(std::string_view what, std::string* out) {
    std::string_view text;
    if (!name(what, &text)) return false;
    out->assign(text);
    return true;
}

// A name is a length followed by that many bytes. The bytes are claimed before the text check, so
// the check stays within the input. The view points into the input at data_ and is good only as
// long as that memory is.
bool ByteCursor::name(std::string_view what, std::string_view* out) {
    std::uint32_t n{};
    std::size_t start{};
    if (!i32(Label{what, " length"}, &n)) return false;
    if (!take(n, Label{what}, &start)) return false;
    if (!check_text(start, n, Label{what})) return false;
    *out = std::string_view(reinterpret_cast<const char*>(data_ + start), n);
    return true;
}

// A marker is three bytes: 91, 4C and the section id. All three are claimed at once, so a cut-off
// marker fails as truncated before any byte is compared. When or_else is given either id is
// accepted, and *got tells the caller which one was met.
bool ByteCursor::section(SectionId expected, std::optional<SectionId> or_else, SectionId* got) {
    std::size_t at{};
    if (!take(3, Label{"section marker"}, &at)) return false;
    if (data_[at] != 0x91 || data_[at + 1] != 0x4C) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        std::string found;
        for (int i = 0; i < 2; ++i) {
            if (i) found += ' ';
            found += kDigits[data_[at + i] >> 4];
            found += kDigits[data_[at + i] & 15];
        }
        return fail(at, "expected section marker 91 4C, found " + found);
    }
    const std::uint8_t id = data_[at + 2];
    // Checked before the cast, so an id outside 1 to 5 is reported as a number and never reaches
    // display_name. The offset is that of the id byte, two past the marker's start.
    if (id < 1 || id > 5) return fail(at + 2, "invalid section id " + std::to_string(id));
    const auto sid = static_cast<SectionId>(id);
    if (sid != expected && (!or_else || sid != *or_else)) {
        std::string want(display_name(expected));
        if (or_else) {
            want += " or ";
            want += display_name(*or_else);
        }
        return fail(at + 2, "expected a " + want + " section, found " + std::string(display_name(sid)));
    }
    *got = sid;
    return true;
}

// The result is an offset into the whole input, not into the text: with start 40 and 3 valid bytes
// it is 43. Nothing is returned when the valid prefix covers all n bytes, as it does for an empty
// text.
std::optional<std::size_t> ByteCursor::invalid_utf8(std::size_t start, std::size_t n) const {
    const std::size_t valid = valid_utf8_prefix(data_ + start, n);
    if (valid == n) return std::nullopt;
    return start + valid;
}

bool ByteCursor::check_text(std::size_t start, std::size_t n, Label what) {
    if (const auto bad = invalid_utf8(start, n)) return fail(*bad, what.text() + " is not valid UTF-8");
    return true;
}

// Only 1 takes the bare word: "0 bytes", "1 byte", "2 bytes". The plural is made by adding an s,
// so the word must allow that.
std::string plural(std::uint64_t n, std::string_view word) {
    std::string out = std::to_string(n);
    out += ' ';
    out += word;
    if (n != 1) out += 's';
    return out;
}

// Two digits in every case, high half first: 11 gives "0x0B".
std::string hex_byte(std::uint8_t b) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return std::string{'0', 'x', kDigits[b >> 4], kDigits[b & 15]};
}

namespace {

// Code points the interpreter's repr() escapes beyond the ASCII controls: the
// C1 controls, format characters, separators other than the space, private use.
bool escaped_in_repr(std::uint32_t cp) noexcept {
    // ASCII is not covered here, because append_quoted deals with bytes below 0x80 before it
    // decodes anything.
    return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x61C || cp == 0x1680 || cp == 0x180E ||
           (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
           (cp >= 0x205F && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) || cp == 0x3000 ||
           (cp >= 0xE000 && cp <= 0xF8FF) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
           cp == 0xFFFE || cp == 0xFFFF || (cp >= 0xE0000 && cp <= 0xE007F) || cp >= 0xF0000;
}

void append_escape(std::string& out, std::uint32_t cp) {
    static constexpr char kDigits[] = "0123456789abcdef";
    int digits;
    if (cp < 0x100) {
        out += "\\x";
        digits = 2;
    } else if (cp < 0x10000) {
        out += "\\u";
        digits = 4;
    } else {
        out += "\\U";
        digits = 8;
    }
    for (int i = digits - 1; i >= 0; --i) out += kDigits[(cp >> (4 * i)) & 15];
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

// Appends to what out already holds. Single quotes are the default; double quotes are used only if
// the text has a single quote and no double one, so it's becomes "it's" without an escape. With
// both present, single quotes enclose the text and those inside are escaped.
void append_quoted(std::string& out, std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    out += quote;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const std::uint8_t c = p[i];
        if (c < 0x80) {
            if (c == '\\') out += "\\\\";
            else if (c == static_cast<std::uint8_t>(quote)) { out += '\\'; out += quote; }
            else if (c == '\t') out += "\\t";
            else if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (c < 0x20 || c == 0x7F) append_escape(out, c);
            else out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Names reach here only after their UTF-8 check, so the sequence is whole.
        const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        std::uint32_t cp = c & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len && i + k < n; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
        if (escaped_in_repr(cp)) append_escape(out, cp);
        else out.append(text.substr(i, len));
        // Steps over the whole sequence, so the next round starts at a lead byte or an ASCII byte.
        i += len;
    }
    out += quote;
}

}  // namespace tavo
