#pragma once
// Finds where records end in a CSV document that arrives piece by piece, with
// exactly the rules of CsvReader (for any Dialect), without reading any field: the file
// converter uses it to cut the document into chunks of whole records before
// the chunks are read, in parallel, by CsvReaders of their own.
//
// A record ends at the first CR or LF outside quotes after its first byte (a
// CR LF pair as one terminator); terminators with no record before them are
// empty lines. Quotes are tracked by the parity of the quotes seen, which is
// the dialect's own rule as long as every quote that opens a quoted section
// stands at the start of a field or right after a quote (a doubled quote). A
// 64-byte block where some quote does not (a quote inside an unquoted field, or
// after the text that follows a closing quote: ordinary characters there) is
// scanned again byte by byte with the rules' state machine (csv_rules.hpp).
//
// The dialect's lines: its skipped lines are passed over at the document's
// start (after a byte-order mark), and a comment line is no record. Blocks
// where a comment may begin (the prefix's first byte right after a CR or LF,
// or at a line start the block begins with) or that continue one are scanned
// byte by byte, with the comment's own states.

#include <cstddef>
#include <cstdint>

#include "src/csv/dialect.hpp"

namespace tavo::csv {

// The bytes the scanner decides at a time: a scan that goes on from the start
// of a span whose length is a multiple of this, given the byte after the span
// and not told the document ends, stops exactly at the span's end.
inline constexpr std::size_t kScanBlock = 64;

class RecordScanner {
public:
    // A scanner at the start of a document (where a byte-order mark is
    // skipped), of the default dialect or of `dialect` (which must be valid()).
    RecordScanner() noexcept = default;
    explicit RecordScanner(const Dialect& dialect) noexcept : dialect_(dialect), skip_left_(dialect.skip_rows) {}
    // A scanner at a record boundary inside a document, after `line_breaks`
    // line breaks.
    static RecordScanner at_record_boundary(std::uint64_t line_breaks, const Dialect& dialect = Dialect()) noexcept {
        RecordScanner scanner(dialect);
        scanner.at_document_start_ = false;
        scanner.skip_left_ = 0;
        scanner.carry_.line_breaks = line_breaks;
        return scanner;
    }

    // Scans data[from, size), the document's bytes from some offset on, where
    // `from` is where the previous call stopped (0 on the first call, or the
    // same position in a buffer the bytes have moved to). `final` says the
    // document ends at `size`. Counts at most `wanted` (at least 1) record ends.
    //
    // When the `wanted`-th is found, returns true with `end` just past its
    // terminator: a record boundary, where the next call may go on. Otherwise
    // returns false with `end` where the next call must go on (every byte
    // before it is decided: without `final`, the scan stops short of the last
    // bytes, which may belong to a CR LF pair or a block that is not full).
    // `counted` is the number of record ends found in this call.
    bool scan(const char* data, std::size_t from, std::size_t size, bool final, std::uint64_t wanted,
              std::uint64_t& counted, std::size_t& end) noexcept;

    // Line breaks (LF, or CR not followed by LF, quoted ones included) in the
    // document before the position the last call stopped at.
    std::uint64_t line_breaks() const noexcept { return carry_.line_breaks; }
    // Whether a record has begun since the last record end: at the end of the
    // document, whether its last record has no terminator.
    bool in_record() const noexcept { return carry_.inside || carry_.matched != 0 || !carry_.after_terminator; }

    // Whether the bytes scanned end inside a quoted section.
    bool in_quotes() const noexcept { return carry_.inside; }

    // Whether the scan is past the document's start (its byte-order mark and
    // skipped lines): from there on, the state before a byte is its Carry.
    bool past_start() const noexcept { return !at_document_start_ && skip_left_ == 0; }

    // The state before the next byte: inside a quoted section; the previous
    // byte was a CR or LF outside quotes (or there is none, at the document's
    // start), or it is in a comment line or its prefix; the previous byte was
    // a separator, CR, LF or quote (or none); and the line breaks before it.
    struct Carry {
        bool inside = false;
        bool after_terminator = true;
        bool after_delimiter_or_quote = true;
        std::uint64_t line_breaks = 0;
        // In a comment line (up to its line end); or, where a record would
        // begin, this many bytes of the comment prefix read so far.
        bool in_comment = false;
        std::uint32_t matched = 0;
    };

    // The state before the next byte; and a scanner past the document's start
    // that goes on from `carry`.
    const Carry& carry() const noexcept { return carry_; }
    static RecordScanner resume(const Carry& carry, const Dialect& dialect = Dialect()) noexcept {
        RecordScanner scanner = at_record_boundary(0, dialect);
        scanner.carry_ = carry;
        return scanner;
    }
    // The state before a byte that follows `previous`, had the bytes before
    // it ended inside a quoted section (`inside`) or not, in a dialect with
    // no comment lines: what a scan up to that byte would leave where it
    // ends there, counting no line break. (A byte that is not the dialect's
    // separator, quote, CR or LF leaves the state "inside a field".)
    static Carry carry_after(char previous, bool inside, const Dialect& dialect = Dialect()) noexcept {
        const bool terminator = previous == '\r' || previous == '\n';
        Carry carry;
        carry.inside = inside;
        carry.after_terminator = !inside && terminator;
        carry.after_delimiter_or_quote = terminator || previous == dialect.separator ||
                                         (dialect.quote && previous == *dialect.quote);
        return carry;
    }
    // Whether a scan goes on alike from either state (their line breaks
    // aside).
    static bool same_state(const Carry& a, const Carry& b) noexcept {
        if (a.in_comment || b.in_comment || a.matched != 0 || b.matched != 0 || a.inside != b.inside) return false;
        // (Inside a quoted section, the bytes before it tell nothing more.)
        return a.inside ||
               (a.after_terminator == b.after_terminator && a.after_delimiter_or_quote == b.after_delimiter_or_quote);
    }

private:
    // The skipped lines at the document's start, where the bytes end before
    // they do: false with `end` where the next call goes on.
    bool skip_lines(const char* data, std::size_t& from, std::size_t size, bool final) noexcept;

    Dialect dialect_;
    bool at_document_start_ = true;
    std::uint64_t skip_left_ = 0;  // skipped lines not yet passed
    Carry carry_;
};

// Tests only: scan with the SSE2 baseline (true) or the widest the processor
// has (false), for every kernel of the CSV stage (it sets tavo::use_simd_level);
// returns whether a wider path is now in use.
bool use_baseline_record_scan(bool baseline) noexcept;

}  // namespace tavo::csv
