#pragma once
// A CSV reader over a document held in memory.
//
// Dialect (by default; see Dialect for others): comma separator; double-quote
// quoting with "" standing for one quote inside a quoted field; no escape
// character, no comments. A record ends at CR, LF or a CR LF pair; the last one
// needs no terminator. Empty lines produce no record. A byte-order mark EF BB BF
// at the very start is skipped. A field that begins with a quote runs to the
// next quote that is not doubled; text after that closing quote, up to the next
// separator or line end, is appended as it stands. A quote inside a field that
// did not begin with one is ordinary. A quoted field still open at the end of
// the document ends there. Records may have any number of fields (at least one).
// Another separator or quote byte takes the place of the comma or the double
// quote in every rule; without quoting, no byte is a quote. The dialect's
// skipped lines are passed over before the first record (after a byte-order
// mark), and its comment lines where a record would begin, as empty lines are
// (see Dialect).
//
// Every record, the header included, is checked to be strict UTF-8 when it is
// read; the first field that is not fails the read with the text
//   CSV parse error: record R (line L, field: F, byte: B): invalid utf-8:
//   invalid UTF-8 in field F near byte index I
// (one line), where R counts the records read before (the header is record 0),
// B is the number of document bytes consumed when the failing record began (the
// position just past the previous record's terminator, or the skipped lines;
// empty and comment lines in between belong to the failing record's read), L is one plus the number of line breaks
// in those B bytes, and I is the length of the field's longest valid prefix.
// A record's terminator is consumed with the record, a CR LF pair as a whole. A
// line break is an LF, or a CR not directly followed by an LF, so a CR LF pair
// counts once: for LF and CR LF documents L is one plus the number of LF bytes
// consumed, and a document with bare CR line ends is counted by its CRs.
//
// Speed: fields are views into the document; only a field whose text is not one
// contiguous run of it is copied, into the caller's CellArena. Structure is found
// through 64-byte bitmaps of the separator, CR, LF and quote bytes, built once
// per block as the cursor advances (block_classifier.hpp: the widest
// instruction set the processor has, chosen once); an unquoted field costs a count-trailing-zeros and a bit clear.
// UTF-8 is validated ahead of the cursor in windows (a whole-window AVX2 check,
// or an ASCII fast path), and only a record that overlaps an invalid sequence is
// checked field by field. read_rows() reads many records per call, normalised to
// the header's width, so the scanning state stays in registers across records;
// read_columns() hands runs of ordinary records (the header's width or fewer
// fields, no text after a closing quote, known valid) to a tighter loop of its
// own, which keeps all its state in registers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/csv/dialect.hpp"
#include "src/csv/field_buffer.hpp"
#include "src/memory/cell_arena.hpp"

namespace tavo::csv {

using memory::CellArena;

// Where the document a reader is given sits in a larger one. A reader over a
// piece that starts at a record boundary of the whole (just past a record's
// terminator) reports the record, line and byte numbers that a reader of the
// whole would; only a piece at the very start may begin with a byte-order mark.
struct DocumentOrigin {
    std::uint64_t records = 0;      // records before the piece, the header included
    std::uint64_t line_breaks = 0;  // line breaks before the piece
    std::uint64_t bytes = 0;        // bytes before the piece

    friend constexpr bool operator==(const DocumentOrigin&, const DocumentOrigin&) noexcept = default;
};

enum class ReadStatus : std::uint8_t {
    Record,  // fields were appended
    End,     // no more records; every further read reports End again
    Error,   // invalid UTF-8; error_text() says where. Every further read fails again
};

// The view given to a field its record lacks: empty, and with as many
// readable bytes around it as the fields in the arena have (CellArena), so
// that every view the reader stores is either inside its document or has
// those margins.
inline constexpr char kMissingFieldBytes[CellArena::kReadableBefore + CellArena::kReadableAfter] = {};
inline constexpr std::string_view kMissingField(kMissingFieldBytes + CellArena::kReadableBefore, 0);

class CsvReader {
public:
    // Bytes validated per look-ahead step (tests shrink it to stress the seams).
    static constexpr std::size_t kValidationWindow = 64 * 1024;

    // `dialect` must be valid(); the default is the comma and the double quote.
    explicit CsvReader(std::string_view document, std::size_t validation_window = kValidationWindow,
                       const Dialect& dialect = Dialect()) noexcept;
    CsvReader(std::string_view document, const DocumentOrigin& origin,
              std::size_t validation_window = kValidationWindow, const Dialect& dialect = Dialect()) noexcept;
    CsvReader(std::string_view document, const Dialect& dialect) noexcept;
    CsvReader(std::string_view document, const DocumentOrigin& origin, const Dialect& dialect) noexcept;

    // Reads the next record and appends its fields to `fields` (what it held is
    // kept). A field that needs a copy goes into `arena`, and stays valid until
    // the arena is reset. On Error, what was appended is unspecified.
    ReadStatus read_record(FieldBuffer& fields, CellArena& arena);

    // Reads up to `max_records` records, each appended as exactly `width` views:
    // missing fields become empty views, fields beyond `width` are dropped (they
    // are still checked for UTF-8). `delivered` counts the records appended.
    // Returns Record when `max_records` were read, End when the document ended
    // first, Error as read_record does.
    ReadStatus read_rows(FieldBuffer& cells, CellArena& arena, std::size_t width,
                         std::size_t max_records, std::size_t& delivered);

    // Reads up to `max_records` records straight into column-major storage:
    // field c of the k-th record read goes to cells[c * stride + k], for c below
    // `width`; missing fields become empty views, fields beyond `width` are
    // dropped (they are still checked for UTF-8). `cells` holds `width` columns
    // of `stride` views and `max_records` is at most `stride`. `delivered`
    // counts the records stored; the status is as for read_rows.
    ReadStatus read_columns(std::string_view* cells, std::size_t stride, std::size_t width,
                            CellArena& arena, std::size_t max_records, std::size_t& delivered);

    // The message of the last Error (empty before one).
    const std::string& error_text() const noexcept { return error_; }

    // Records delivered so far, the header included (and those before the
    // origin).
    std::uint64_t records_read() const noexcept { return records_; }
    // Bytes of this reader's document consumed so far.
    std::size_t position() const noexcept { return pos_; }
    std::string_view document() const noexcept { return {doc_, size_}; }
    // Where the document sits in the whole (its origin's line breaks and bytes).
    std::uint64_t line_base() const noexcept { return line_base_; }
    std::uint64_t byte_base() const noexcept { return byte_base_; }
    const Dialect& dialect() const noexcept { return dialect_; }

private:
    // Where read_records puts the fields: appended as read (read_record), appended
    // `width` per record (read_rows), or column-major (read_columns; for tables
    // of more than 16 columns WideColumns, which also asks for each column's
    // next slot ahead of time).
    enum class Output : std::uint8_t { Fields, Rows, Columns, WideColumns };
    template <Output kOutput, class Rules>
    ReadStatus read_records(const Rules& rules, FieldBuffer* fields, std::string_view* columns, std::size_t stride,
                            CellArena& arena, std::size_t width, std::size_t max_records, std::size_t& delivered);
    bool validate_record(std::size_t record_end, const std::string_view* fields,
                         std::size_t field_count, std::size_t record_byte, std::uint64_t record);
    void advance_validation() noexcept;

    const char* doc_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::uint64_t records_ = 0;
    std::uint64_t line_base_ = 0;  // line breaks before the document
    std::uint64_t byte_base_ = 0;  // bytes before the document
    Dialect dialect_;
    int comment_first_;  // the comment prefix's first byte, or -1 without comments
    bool ended_ = false;
    bool failed_ = false;

    // Bitmaps of the 64-byte block at block_start_ (offset from the document),
    // kept between reads; rest_ holds the delimiter bits of that block at or
    // after pos_ (or 0, and then the next search starts from pos_).
    std::size_t block_start_ = SIZE_MAX;
    std::uint64_t delimiters_ = 0;  // separator, CR, LF
    std::uint64_t quotes_ = 0;
    std::uint64_t rest_ = 0;

    // UTF-8 look-ahead: [0, validated_) is known valid up to invalid_at_, the
    // first invalid sequence found (SIZE_MAX while none is known).
    std::size_t window_;
    std::size_t validated_ = 0;
    std::size_t invalid_at_ = SIZE_MAX;

    // read_columns: records left to the general loop before the plain one is
    // tried again, and the calls in a row of the plain loop that completed no
    // record.
    static constexpr std::uint32_t kPlainMisses = 8;
    static constexpr std::uint32_t kPlainPause = 64;
    std::uint32_t plain_pause_ = 0;
    std::uint32_t plain_misses_ = 0;
    // read_columns: whether a block the plain loop stopped in held a quote;
    // from then on it uses its variant that takes quoted fields in its runs.
    bool quotes_met_ = false;

    // read_columns: the fields beyond the width of the record being read, and
    // the record's fields gathered in order when it has to be checked field by field.
    FieldBuffer extra_;
    FieldBuffer gathered_;

    std::string error_;
};

// Tests only: scan structure and check UTF-8 with the SSE2 baseline (true) or
// the best the processor offers (false), for every kernel of the CSV stage (it
// sets tavo::use_simd_level). Returns whether a wider path is now in use.
bool use_baseline_scan(bool baseline) noexcept;

// The text of the reader's invalid-UTF-8 error, from its parts.
std::string invalid_utf8_text(std::uint64_t record, std::uint64_t line, std::size_t field,
                              std::size_t byte, std::size_t index);

// One plus the number of line breaks (LF, or CR not followed by LF) in the first
// `consumed` bytes of `document`.
std::uint64_t line_of(std::string_view document, std::size_t consumed) noexcept;

}  // namespace tavo::csv
