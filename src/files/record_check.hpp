#pragma once
// The verdict on a chunk (or the head) of a document that has grown past what
// the format can hold, found without holding its bytes.
//
// A conversion reads a chunk's records first and writes them afterwards, so
// its failure is the first invalid UTF-8 field among the records it reads
// before it writes, and only when there is none, the writer's refusal. The
// writer refuses a String column of a slice at its first item longer than the
// limit ("string too long"), or at the first item that takes the items' packed
// total (7-bit packed length plus bytes, item by item) past it ("too many
// values in array"); the first refused column, in column order, is the one
// reported. A header refuses more fields than the limit ("too many columns"),
// else a name longer than it ("string too long"), once the sample is read.
//
// RecordCheck follows exactly the rules of CsvReader, byte by byte (the state
// machine of csv_rules.hpp, for the reader's dialect, its skipped lines and
// comment lines included), keeping
// for each record only its place (record, line, byte), the length and UTF-8
// state of the field being read, and for each column the packed total of the
// slice so far. So once a failure is certain, the bytes need not be held: the
// rest is fed to the check, which gives csv_to_tavo's message at the point
// where csv_to_tavo would stop.
//
// Two phases, as the file converter reads a document:
//   head  from the document's start: the header, then the sample and the
//         first chunk, whose column types are not known yet. A column counts
//         as String once one of its cells is too long for a Bool or a number
//         and holds a byte none of them has (a number's text is digits, signs,
//         points and exponent marks; the word forms are short).
//   data  from a chunk's first record on, the column types known: the chunk
//         is checked to its end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/csv/csv_reader.hpp"
#include "src/csv/csv_rules.hpp"
#include "tavo/common/value_type.hpp"

namespace tavo::files {

class RecordCheck {
public:
    // The head phase: `limit` is the writer's (tavo::kMaxCount).
    // `dialect` (valid()) is the reader's.
    // Without `has_header` the first record is data (and its width the
    // table's); with `names_given` the header's text names no column.
    static RecordCheck head(std::uint64_t limit, std::uint64_t chunk_size, std::uint64_t sample_rows,
                            const csv::Dialect& dialect = csv::Dialect(), bool has_header = true,
                            bool names_given = false);
    // The data phase, from the chunk that starts at `origin` (a record
    // boundary; origin.records counts the header).
    static RecordCheck chunk(std::uint64_t limit, std::uint64_t chunk_size, const csv::DocumentOrigin& origin,
                             const std::vector<tavo::ValueType>& types, const csv::Dialect& dialect = csv::Dialect());

    // Feeds the next `n` document bytes (the head phase: the first call gives
    // at least three, or every byte there is). Bytes after the end are ignored.
    void feed(const char* data, std::size_t n);
    // The document ends after the bytes fed.
    void finish();

    // Where csv_to_tavo would stop: at an invalid field, or at the end of the
    // records it reads before it writes what failed.
    bool ended() const noexcept { return ended_; }
    // The conversion can only fail. Once true, stays true; message() is
    // final once ended() is too.
    bool certain() const noexcept;
    // The conversion's message (behind its stage prefix); empty when nothing
    // fails (yet).
    std::string message() const;
    // Document bytes fed so far, counted from the document's start.
    std::uint64_t position() const noexcept { return pos_; }

    // Tests only: the UTF-8 valid prefix, kept field by field as the bytes of
    // a field arrive.
    struct Utf8State {
        std::uint64_t length = 0;  // bytes of the field so far
        std::uint64_t valid = 0;   // the longest valid prefix (while not failed)
        std::uint8_t need = 0;     // continuation bytes still due
        std::uint8_t low = 0x80;   // the range of the next one
        std::uint8_t high = 0xBF;
        bool failed = false;
        void put(std::uint8_t byte) noexcept;
        // At the field's end: whether it is valid, `valid` its longest valid prefix.
        bool close() noexcept;
    };

private:
    enum class Refusal : std::uint8_t { None, TooLong, TooMany };
    struct Column {
        std::uint64_t total = 0;  // the slice's packed items so far
        Refusal refusal = Refusal::None;
        bool string = false;  // known to hold strings
    };

    RecordCheck(std::uint64_t limit, bool head, std::uint64_t stop_records, const csv::DocumentOrigin& origin,
                const csv::Dialect& dialect);

    void step(std::uint8_t b);
    void apply(std::uint8_t b);
    void replay_prefix();
    void take(std::uint8_t b);
    void fail_utf8();
    void start_record() noexcept;
    void end_field();
    void end_record();
    void add_item(std::size_t column, std::uint64_t length) noexcept;
    bool counted(std::size_t column) const noexcept;
    bool header_refused() const noexcept;
    Refusal refusal_with_open_field(std::size_t column) const noexcept;
    std::size_t first_refused() const noexcept;

    csv::ByteRules rules_;
    std::string_view comment_;  // the comment prefix, or empty
    std::uint64_t limit_;
    bool head_;
    bool has_header_ = true;      // head phase: record 0 is the header
    bool names_given_ = false;    // head phase: the header's text names no column
    std::uint64_t first_data_;    // head phase: the index of the first data record (1, or 0 without a header)
    std::uint64_t chunk_end_;     // head phase: the records of the first chunk, the header included
    std::uint64_t sample_end_;    // head phase: the records of the head
    std::uint64_t stop_records_;  // data phase: the records read before the chunk is written

    std::uint64_t pos_;
    std::uint64_t lines_;
    std::uint64_t records_;
    bool at_start_;            // the head phase, before the first byte (a byte-order mark)
    bool pending_cr_ = false;  // the last byte was a CR: a line break unless an LF follows
    bool cr_ended_ = false;    // that CR ended a record: an LF right after it belongs to it
    csv::Place state_ = csv::Place::LineStart;
    std::uint64_t skip_left_ = 0;  // head phase: skipped lines not yet passed
    bool in_comment_ = false;      // in a comment line, up to its line end
    std::uint32_t matched_ = 0;    // where a record would begin: bytes of the comment prefix read
    bool ended_ = false;

    // The record being read.
    bool in_record_ = false;
    std::uint64_t record_index_ = 0;
    std::uint64_t record_byte_ = 0;
    std::uint64_t record_lines_ = 0;
    // Where the next record begins: past the last terminator of a record
    // (empty lines after it belong to the next record's read).
    std::uint64_t next_byte_ = 0;
    std::uint64_t next_lines_ = 0;
    std::uint64_t field_ = 0;
    Utf8State text_;
    bool track_numbers_ = false;  // a sampled record of the head phase
    bool numeric_ = true;         // the field's bytes so far could be a number's

    // The header (head phase).
    std::uint64_t header_fields_ = 0;
    bool header_too_long_ = false;

    std::vector<Column> columns_;
    std::string utf8_error_;
};

}  // namespace tavo::files
