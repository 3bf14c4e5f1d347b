#pragma once
// The CSV rules in one place: what each byte is under a dialect, and the
// record/quote state machine that every follower of a document's structure
// obeys (CsvReader's bitmap loops implement it for whole fields at a time; the
// record scanner's exact path and the record check step it byte by byte).
//
// The rules come as small value types with one interface, so that a kernel
// written once is compiled for the default dialect with its bytes as constants
// (the code of the comma dialect is what it would be without dialects) and for
// any other dialect with its bytes held in registers:
//   DefaultRules           the comma and the double quote, as constants;
//   DialectRules<true, S>  a separator and a quote byte;
//   DialectRules<false, S> a separator, no quoting;
//   ByteRules              any dialect in one type, for the byte-by-byte followers
// (S: whether the vector classifiers use the dialect's NibbleTable, which
// fits() tells; fixed in the type, so that a kernel has no test of it).
// Each has separator(), quote() (meaningful only with kQuoting), is_separator(),
// is_quote() (always false without quoting), and for the vector classifiers
// kShuffles with nibble_table() (see below).

#include <cstdint>

#include "src/csv/dialect.hpp"

namespace tavo::csv {

// The structural bytes of a dialect (separator, CR, LF, and the quote where
// there is one) in a table indexed by the low nibble, for the byte-shuffle
// classification: entry n is the structural byte whose low nibble is n, or
// 0x80 | n where none is. A byte compared with the entry its own low nibble
// selects matches exactly when it is structural (bytes with the high bit set
// shuffle to 0 and match nothing; the filler entries have the high bit set).
// Usable only when the structural bytes have distinct low nibbles.
struct NibbleTable {
    alignas(16) unsigned char bytes[16] = {};
    bool distinct = false;

    constexpr NibbleTable(char separator, bool quoting, char quote) noexcept {
        for (unsigned n = 0; n < 16; ++n) bytes[n] = static_cast<unsigned char>(0x80 | n);
        distinct = true;
        const auto put = [&](char c) {
            const unsigned char b = static_cast<unsigned char>(c);
            if (bytes[b & 15] != (0x80 | (b & 15))) distinct = false;
            bytes[b & 15] = b;
        };
        put('\r');
        put('\n');
        put(separator);
        if (quoting) put(quote);
    }
};

struct DefaultRules {
    static constexpr bool kQuoting = true;
    static constexpr bool kShuffles = true;
    static constexpr NibbleTable kTable{',', true, '"'};
    static_assert(kTable.distinct);

    constexpr char separator() const noexcept { return ','; }
    constexpr char quote() const noexcept { return '"'; }
    constexpr bool is_separator(char c) const noexcept { return c == ','; }
    constexpr bool is_quote(char c) const noexcept { return c == '"'; }
    const unsigned char* nibble_table() const noexcept { return kTable.bytes; }
};

template <bool kQuote, bool kShuffle>
class DialectRules {
public:
    static constexpr bool kQuoting = kQuote;
    static constexpr bool kShuffles = kShuffle;

    // Whether the structural bytes of `dialect` fit a NibbleTable.
    static constexpr bool fits(const Dialect& dialect) noexcept {
        return NibbleTable(dialect.separator, dialect.quote.has_value(), dialect.quote.value_or(0)).distinct;
    }

    // `dialect` is valid(), quotes exactly when kQuoting, and fits() when kShuffle.
    explicit constexpr DialectRules(const Dialect& dialect) noexcept
        : separator_(dialect.separator),
          quote_(dialect.quote.value_or(dialect.separator)),
          table_(dialect.separator, kQuote, quote_) {}

    constexpr char separator() const noexcept { return separator_; }
    constexpr char quote() const noexcept { return quote_; }
    constexpr bool is_separator(char c) const noexcept { return c == separator_; }
    constexpr bool is_quote(char c) const noexcept {
        if constexpr (kQuote) {
            return c == quote_;
        } else {
            return false;
        }
    }
    const unsigned char* nibble_table() const noexcept { return table_.bytes; }

private:
    char separator_;
    char quote_;
    NibbleTable table_;
};

// Calls `use` with the rules of `dialect` (valid()): the default one's as
// constants, any other's in the DialectRules that fits it (with `kShuffles`
// false, never one with the NibbleTable, for users without a use for it).
template <bool kShuffles = true, class Use>
[[gnu::always_inline]] inline decltype(auto) with_rules(const Dialect& dialect, Use use) {
    if (dialect.is_default()) [[likely]]
        return use(DefaultRules{});
    const bool shuffle = kShuffles && DialectRules<true, true>::fits(dialect);
    if (dialect.quote) {
        if (shuffle) return use(DialectRules<true, kShuffles>(dialect));
        return use(DialectRules<true, false>(dialect));
    }
    if (shuffle) return use(DialectRules<false, kShuffles>(dialect));
    return use(DialectRules<false, false>(dialect));
}

// Any dialect, its quote byte as a number that no byte equals when there is
// none: one compare per test, whatever the dialect.
class ByteRules {
public:
    explicit constexpr ByteRules(const Dialect& dialect) noexcept
        : separator_(static_cast<unsigned char>(dialect.separator)),
          quote_(dialect.quote ? static_cast<unsigned char>(*dialect.quote) : 0x100u) {}

    constexpr bool is_separator(char c) const noexcept { return static_cast<unsigned char>(c) == separator_; }
    constexpr bool is_quote(char c) const noexcept { return static_cast<unsigned char>(c) == quote_; }
    constexpr char separator() const noexcept { return static_cast<char>(separator_); }
    // The quote byte, or (without quoting) the separator, which then stands
    // in for it where a byte must be given.
    constexpr char quote() const noexcept { return static_cast<char>(quote_ == 0x100u ? separator_ : quote_); }

private:
    unsigned separator_;
    unsigned quote_;
};

// What a byte is to the state machine.
enum class ByteKind : std::uint8_t { Text, Separator, LineEnd, Quote };

template <class Rules>
constexpr ByteKind kind_of(const Rules& rules, char c) noexcept {
    if (rules.is_quote(c)) return ByteKind::Quote;
    if (rules.is_separator(c)) return ByteKind::Separator;
    if (c == '\r' || c == '\n') return ByteKind::LineEnd;
    return ByteKind::Text;
}

// Where the reading of a document is, before its next byte.
enum class Place : std::uint8_t {
    LineStart,      // at a record boundary (or the document's start), or in empty lines after one
    FieldStart,     // after a separator
    Unquoted,       // in unquoted text, or in the text after a closing quote
    Quoted,         // inside a quoted section
    QuoteInQuoted,  // after a quote inside one: a closing quote, or a doubled quote's first half
};

// What a byte does, read at a place.
enum class Move : std::uint8_t {
    Text,       // a byte of the field's text (a line end inside quotes is one)
    Mark,       // a quote that opens a quoted section or may close one: no text
    FieldEnd,   // a separator: the field ends, the next one begins
    RecordEnd,  // a line end that ends a record (its field too)
    EmptyLine,  // a line end where no record has begun
};

struct Transition {
    Place next;
    Move move;
};

// A byte at LineStart other than a line end begins a record, then acts as at
// FieldStart. A CR LF pair is two line ends: the LF after a record's CR is at
// LineStart, an empty line to this machine (a record's terminator to its
// followers, which count the pair as one).
inline constexpr Transition kTransitions[5][4] = {
    // Text                          Separator                         LineEnd                           Quote
    {{Place::Unquoted, Move::Text},
     {Place::FieldStart, Move::FieldEnd},
     {Place::LineStart, Move::EmptyLine},
     {Place::Quoted, Move::Mark}},  // LineStart
    {{Place::Unquoted, Move::Text},
     {Place::FieldStart, Move::FieldEnd},
     {Place::LineStart, Move::RecordEnd},
     {Place::Quoted, Move::Mark}},  // FieldStart
    {{Place::Unquoted, Move::Text},
     {Place::FieldStart, Move::FieldEnd},
     {Place::LineStart, Move::RecordEnd},
     {Place::Unquoted, Move::Text}},  // Unquoted
    {{Place::Quoted, Move::Text},
     {Place::Quoted, Move::Text},
     {Place::Quoted, Move::Text},
     {Place::QuoteInQuoted, Move::Mark}},  // Quoted
    {{Place::Unquoted, Move::Text},
     {Place::FieldStart, Move::FieldEnd},
     {Place::LineStart, Move::RecordEnd},
     {Place::Quoted, Move::Text}},  // QuoteInQuoted
};

constexpr Transition transition(Place place, ByteKind kind) noexcept {
    return kTransitions[static_cast<unsigned>(place)][static_cast<unsigned>(kind)];
}

}  // namespace tavo::csv
