// RecordCheck: follows a chunk too long for the format byte by byte, to the verdict csv_to_tavo would give.
#include "src/files/record_check.hpp"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>

#include "src/convert/stage_error.hpp"
#include "tavo/error.hpp"
#include "tavo/writer/tavo_writer.hpp"

namespace tavo::files {

namespace {

// Longer than any Bool or a number's word form ("+infinity"), with room.
constexpr std::uint64_t kLongerThanAWord = 64;

// Clamps at UINT64_MAX instead of wrapping. A chunk size of UINT64_MAX plus one header record
// would otherwise become 0, and the check would end after its first record.
std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) noexcept {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Accepts the bytes in any order, so "1-2e+" passes: a failing byte rules out a number in digits,
// but a passing field is not proved to be one. Word forms fail here, which is why the callers also
// ask for a length above kLongerThanAWord.
bool in_a_number(std::uint8_t b) noexcept {
    return (b >= '0' && b <= '9') || b == '+' || b == '-' || b == '.' || b == 'e' || b == 'E';
}

std::string write_error(tavo::TavoError::Kind kind) {
    return convert::stage_error(convert::kWritePrefix, tavo::TavoError(kind).message());
}

}  // namespace

// `length` goes on counting after a failure while `valid` stays put. For E2 82 AC, `need` goes 2,
// 1, 0 and `valid` jumps to 3 at the last byte; after E2 82 alone it is still 0.
void RecordCheck::Utf8State::put(std::uint8_t b) noexcept {
    ++length;
    if (failed) return;
    if (need == 0) {
        if (b < 0x80) {
            valid = length;
        } else if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b == 0xE0) {
            // The narrowed ranges set with some lead bytes refuse what a plain continuation byte
            // would let through: overlong forms after E0 and F0, surrogates after ED, and code
            // points above U+10FFFF after F4.
            need = 2;
            low = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            need = 2;
        } else if (b == 0xED) {
            need = 2;
            high = 0x9F;
        } else if (b == 0xF0) {
            need = 3;
            low = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need = 3;
        } else if (b == 0xF4) {
            need = 3;
            high = 0x8F;
        } else {
            failed = true;
        }
        return;
    }
    if (b < low || b > high) {
        failed = true;
        return;
    }
    // A narrowed range holds for the first continuation byte alone, so the full range returns
    // here. This also leaves the defaults in place for the next lead byte, whose branch sets at
    // most one bound.
    low = 0x80;
    high = 0xBF;
    if (--need == 0) valid = length;
}

bool RecordCheck::Utf8State::close() noexcept {
    // A field that ends in the middle of a sequence is invalid, though none of its bytes was
    // refused.
    if (need != 0) failed = true;
    return !failed;
}

// `comment_` is a view, so the characters of the dialect's comment prefix must outlive the check.
// The counters start at the origin, so positions and record indexes are those of the whole
// document, not of the chunk.
RecordCheck::RecordCheck(std::uint64_t limit, bool head, std::uint64_t stop_records, const csv::DocumentOrigin& origin,
                         const csv::Dialect& dialect)
    : rules_(dialect),
      comment_(dialect.comment),
      limit_(limit),
      head_(head),
      first_data_(1),
      chunk_end_(0),
      sample_end_(0),
      stop_records_(stop_records),
      pos_(origin.bytes),
      lines_(origin.line_breaks),
      records_(origin.records),
      at_start_(head),
      record_byte_(origin.bytes),
      record_lines_(origin.line_breaks),
      next_byte_(origin.bytes),
      next_lines_(origin.line_breaks) {}

RecordCheck RecordCheck::head(std::uint64_t limit, std::uint64_t chunk_size, std::uint64_t sample_rows,
                              const csv::Dialect& dialect, bool has_header, bool names_given) {
    RecordCheck check(limit, true, 0, csv::DocumentOrigin{}, dialect);
    check.has_header_ = has_header;
    check.names_given_ = names_given;
    // Record indexes include the header, so both ends are shifted by it: with a header and a chunk
    // size of 100, the chunk is records 1 to 100 and `chunk_end_` is 101.
    check.first_data_ = has_header ? 1 : 0;
    check.skip_left_ = dialect.skip_rows;
    check.chunk_end_ = saturated_sum(chunk_size, check.first_data_);
    check.sample_end_ = saturated_sum(sample_rows, check.first_data_);
    return check;
}

RecordCheck RecordCheck::chunk(std::uint64_t limit, std::uint64_t chunk_size, const csv::DocumentOrigin& origin,
                               const std::vector<tavo::ValueType>& types, const csv::Dialect& dialect) {
    // The stop is an absolute record count, compared with `records_`, which starts at
    // origin.records: from 101 records and a chunk size of 100, reading ends at 201.
    RecordCheck check(limit, false, saturated_sum(origin.records, chunk_size), origin, dialect);
    if (origin.bytes == 0) {
        // The document's first chunk, without a header: from its very start.
        check.at_start_ = true;
        check.skip_left_ = dialect.skip_rows;
    }
    check.columns_.resize(types.size());
    for (std::size_t c = 0; c < types.size(); ++c) check.columns_[c].string = types[c] == tavo::ValueType::String;
    return check;
}

// Cells beyond the table's width are not tallied. In the head phase, neither are the header and
// the sampled records past the first chunk, because they are not part of the slice being written.
bool RecordCheck::counted(std::size_t column) const noexcept {
    if (column >= columns_.size()) return false;
    return !head_ || (record_index_ >= first_data_ && record_index_ < chunk_end_);
}

bool RecordCheck::header_refused() const noexcept {
    if (!head_) return false;
    if (header_too_long_ || header_fields_ > limit_) return true;
    const bool names_from_text = has_header_ && !names_given_;
    // Judges the header while it is still being read: with a limit of 3, the opening of a fourth
    // field (`field_` is 3) already refuses it, however long that field turns out to be.
    return in_record_ && record_index_ == 0 && (field_ + 1 > limit_ || (names_from_text && text_.length > limit_));
}

void RecordCheck::start_record() noexcept {
    in_record_ = true;
    record_index_ = records_;
    // Taken from `next_byte_`, not `pos_`, so empty and comment lines before the record count as
    // part of its read and error positions point to where that read began.
    record_byte_ = next_byte_;
    record_lines_ = next_lines_;
    field_ = 0;
    text_ = Utf8State();
    // The sample decides the types: only its cells can show a column holds strings.
    track_numbers_ = head_ && record_index_ >= first_data_ && record_index_ < sample_end_;
    numeric_ = true;
}

// Adds one cell to the column's packed total; the first refusal is kept. In the head phase the
// types are unknown, so columns not yet known to hold strings are tallied too, and first_refused()
// later leaves out those still unproved.
void RecordCheck::add_item(std::size_t column, std::uint64_t length) noexcept {
    Column& col = columns_[column];
    if (col.refusal != Refusal::None) return;
    if (!head_ && !col.string) return;
    if (length > limit_) {
        col.refusal = Refusal::TooLong;
        return;
    }
    // The length test above must come first, since the length is narrowed to 32 bits here. With a
    // limit of 100 and a total of 95, a 4-byte cell costs 1 + 4 and just fits, while a 5-byte cell
    // makes 101 and is refused. An empty cell still costs its length byte.
    const std::uint64_t item = tavo::packed_int_size(static_cast<std::uint32_t>(length)) + length;
    if (col.total + item > limit_) {
        col.refusal = Refusal::TooMany;
        return;
    }
    col.total += item;
}

// Ends the check at once, as an invalid field stops the reading before anything is written.
// `record_lines_` counts the breaks before the record, hence the 1 added for a line number.
void RecordCheck::fail_utf8() {
    utf8_error_ = convert::stage_error(
        record_index_ == 0 && has_header_ ? convert::kHeaderPrefix : convert::kParsePrefix,
        csv::invalid_utf8_text(record_index_, record_lines_ + 1, static_cast<std::size_t>(field_),
                               static_cast<std::size_t>(record_byte_), static_cast<std::size_t>(text_.valid)));
    ended_ = true;
}

void RecordCheck::end_field() {
    if (!text_.close()) {
        fail_utf8();
        return;
    }
    if (head_ && record_index_ == 0) {
        ++header_fields_;
        if (has_header_) {
            if (text_.length > limit_ && !names_given_) header_too_long_ = true;
            return;
        }
        // Without a header the first record is data, and its width the table's.
        if (columns_.size() <= limit_ && field_ >= columns_.size())
            columns_.resize(static_cast<std::size_t>(field_) + 1);
    }
    if (counted(static_cast<std::size_t>(field_))) {
        add_item(static_cast<std::size_t>(field_), text_.length);
        // A long run of digits could still be a number and a short "abc" could be a word form, so
        // it takes both a foreign byte and more than 64 bytes to prove a string.
        if (track_numbers_ && !numeric_ && text_.length > kLongerThanAWord) {
            columns_[static_cast<std::size_t>(field_)].string = true;
        }
    }
}

void RecordCheck::end_record() {
    if (ended_) return;
    if (!head_ || record_index_ != 0 || !has_header_) {
        // A short record is filled up with empty cells: in a table of five columns, a record
        // ending with `field_` at 2 adds zero-length items to columns 3 and 4.
        for (std::uint64_t c = field_ + 1; c < columns_.size() && counted(static_cast<std::size_t>(c)); ++c) {
            add_item(static_cast<std::size_t>(c), 0);
        }
    }
    in_record_ = false;
    ++records_;
    if (!head_) {
        ended_ = records_ >= stop_records_;
        return;
    }
    if (record_index_ == 0 && !header_refused()) {
        // Sized only when the header is not refused, which bounds the allocation by `limit_`.
        // Without a header, `header_fields_` has counted the first record's fields, so the tallies
        // already made are kept.
        columns_.resize(static_cast<std::size_t>(header_fields_));
        // With no sample, every column is a String column.
        if (sample_end_ == first_data_) {
            for (Column& col : columns_) col.string = true;
        }
    }
    // A refused header fails once the sample is read; a refused first chunk
    // once it and the sample are.
    ended_ = records_ >= (header_refused() ? sample_end_ : std::max(sample_end_, chunk_end_));
}

void RecordCheck::take(std::uint8_t b) {
    // The length includes this byte even if it is invalid, but the error reports `valid`, the
    // prefix before the broken sequence.
    text_.put(b);
    if (text_.failed) {
        fail_utf8();
        return;
    }
    if (track_numbers_ && numeric_ && !in_a_number(b)) numeric_ = false;
}

void RecordCheck::step(std::uint8_t b) {
    // Whether a CR is a line break of its own shows only at the next byte, so its count is settled
    // here before that byte is handled.
    if (pending_cr_) {
        pending_cr_ = false;
        // Consumed here so that the state machine does not see an empty line. In "a\r\nb" the CR
        // sets `next_byte_` to 2 and this LF moves it to 3, where "b" begins.
        if (b == '\n' && cr_ended_) {
            // The LF of the CR LF pair that ended a record.
            cr_ended_ = false;
            ++lines_;
            ++pos_;
            next_byte_ = pos_;
            next_lines_ = lines_;
            return;
        }
        if (b != '\n') ++lines_;  // the CR was a line break of its own
        if (cr_ended_) {
            cr_ended_ = false;
            next_lines_ = lines_;
        }
    }
    const bool line_end = b == '\n' || b == '\r';
    // Skipped lines are raw: quotes have no meaning in them, and a blank line counts as one.
    if (skip_left_ != 0) {
        // A skipped line: the first record's read begins after it.
        if (line_end) {
            --skip_left_;
            if (b == '\n') {
                ++lines_;
            } else {
                pending_cr_ = true;
            }
            next_byte_ = pos_ + 1;
            next_lines_ = lines_;
            // Marks the CR as if it had ended a record, so that a following LF is swallowed above.
            // Otherwise one CR LF would use up two skipped lines.
            cr_ended_ = b == '\r';
        }
        ++pos_;
        return;
    }
    // `next_byte_` is left alone, so a comment line belongs to the read of the record after it. An
    // LF following the CR that ends the comment goes on to apply() as an empty line.
    if (in_comment_) {
        if (line_end) {
            in_comment_ = false;
            if (b == '\n') {
                ++lines_;
            } else {
                pending_cr_ = true;
            }
        }
        ++pos_;
        return;
    }
    // The match is kept in `matched_` rather than by looking ahead, so a prefix may be split
    // between two calls of feed().
    if (matched_ != 0) {
        if (b == static_cast<std::uint8_t>(comment_[matched_])) {
            if (++matched_ == comment_.size()) {
                matched_ = 0;
                in_comment_ = true;
            }
            ++pos_;
            return;
        }
        // Not a comment after all: the prefix's bytes begin a record.
        replay_prefix();
        if (ended_) return;
    } else if (state_ == csv::Place::LineStart && !comment_.empty() && b == static_cast<std::uint8_t>(comment_[0])) {
        if (comment_.size() == 1) {
            in_comment_ = true;
        } else {
            matched_ = 1;
        }
        ++pos_;
        return;
    }
    apply(b);
    ++pos_;
}

// `pos_` does not move, because step() counted these bytes as they matched. `matched_` is cleared
// first, so the bytes are now plain input to the state machine.
void RecordCheck::replay_prefix() {
    const std::uint32_t matched = matched_;
    matched_ = 0;
    for (std::uint32_t j = 0; j < matched && !ended_; ++j) apply(static_cast<std::uint8_t>(comment_[j]));
}

void RecordCheck::apply(std::uint8_t b) {
    const auto line_break = [&] {
        if (b == '\n') {
            ++lines_;
        } else {
            pending_cr_ = true;
        }
    };
    const csv::Transition t = csv::transition(state_, csv::kind_of(rules_, static_cast<char>(b)));
    // Must use the state from before the transition. An empty line starts no record and so takes
    // no index.
    if (state_ == csv::Place::LineStart && t.move != csv::Move::EmptyLine) start_record();
    state_ = t.next;
    switch (t.move) {
        case csv::Move::Text:
            if (b == '\n' || b == '\r') line_break();  // inside quotes
            take(b);
            break;
        case csv::Move::Mark: break;
        case csv::Move::FieldEnd:
            // The field is tallied under the current `field_`, so the index moves and the text is
            // reset only afterwards.
            end_field();
            ++field_;
            text_ = Utf8State();
            numeric_ = true;
            break;
        case csv::Move::RecordEnd:
            end_field();
            // After an invalid field the record is not counted or padded.
            if (ended_) break;
            end_record();
            line_break();
            next_byte_ = pos_ + 1;
            // Follows line_break(), so an LF is already included. A CR is not counted yet; step()
            // corrects this value at the next byte.
            next_lines_ = lines_;
            cr_ended_ = b == '\r';
            break;
        case csv::Move::EmptyLine: line_break(); break;
    }
}

void RecordCheck::feed(const char* data, std::size_t n) {
    std::size_t i = 0;
    if (at_start_ && n != 0) {
        at_start_ = false;
        // The mark is looked for in the first call alone. It is added to `pos_` but not to
        // `next_byte_`, so the first record's read still starts at the document's first byte.
        if (n >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
            i = 3;
            pos_ += 3;
        }
    }
    // (Without quoting, the separator stands in for the quote byte.)
    const __m128i quote = _mm_set1_epi8(rules_.quote());
    const __m128i comma = _mm_set1_epi8(rules_.separator());
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    while (i < n && !ended_) {
        // Runs of plain ASCII inside a field: only their length counts.
        if ((state_ == csv::Place::Unquoted || state_ == csv::Place::Quoted) && text_.need == 0 && !text_.failed &&
            !(track_numbers_ && numeric_) && !pending_cr_) {
            std::size_t run = 0;
            while (i + run + 16 <= n) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + run));
                const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, comma)),
                                                     _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
                // The second movemask takes the top bits of the bytes, so non-ASCII stops the run
                // as well. With a comma at offset 8 the lowest set bit is 8: eight bytes are
                // skipped and step() gets the comma.
                const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special) | _mm_movemask_epi8(v));
                if (mask != 0) {
                    run += static_cast<std::size_t>(__builtin_ctz(mask));
                    break;
                }
                run += 16;
            }
            if (run != 0) {
                text_.length += run;
                text_.valid = text_.length;
                pos_ += run;
                i += run;
                continue;
            }
        }
        step(static_cast<std::uint8_t>(data[i]));
        ++i;
    }
}

void RecordCheck::finish() {
    if (ended_) return;
    // Must come before the `in_record_` test, since the replayed bytes can open the last record.
    if (matched_ != 0) replay_prefix();  // the document ends inside what began as a comment prefix
    if (ended_) return;
    // A last record without a line end is closed here. After a terminator `in_record_` is false,
    // so no extra record appears.
    if (in_record_) {
        end_field();
        if (!ended_) end_record();
    }
    ended_ = true;
}

// Gives the verdict as if the open field closed now, without changing the tally, so a huge cell
// can be refused long before its end.
RecordCheck::Refusal RecordCheck::refusal_with_open_field(std::size_t column) const noexcept {
    const Column& col = columns_[column];
    if (col.refusal != Refusal::None || !in_record_ || column != field_ || !counted(column)) return col.refusal;
    if (!head_ && !col.string) return Refusal::None;
    // The open field only grows: a refusal now stays one (of one kind or the other).
    const std::uint64_t length = text_.length;
    if (length > limit_) return Refusal::TooLong;
    if (col.total + tavo::packed_int_size(static_cast<std::uint32_t>(length)) + length > limit_) {
        return Refusal::TooMany;
    }
    return Refusal::None;
}

std::size_t RecordCheck::first_refused() const noexcept {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        bool string = columns_[c].string;
        // The open field may itself be the proof that the column holds strings; `string` is not
        // set in the column until end_field().
        if (!string && head_ && in_record_ && c == field_ && track_numbers_ && !numeric_ &&
            text_.length > kLongerThanAWord) {
            string = true;
        }
        if (string && refusal_with_open_field(c) != Refusal::None) return c;
    }
    return SIZE_MAX;
}

bool RecordCheck::certain() const noexcept {
    if (!utf8_error_.empty()) return true;
    if (header_refused()) return true;
    // Until the first record is complete, the table's width is unknown, so no column can be
    // judged.
    if (head_ && records_ == 0) return false;
    return first_refused() != SIZE_MAX;
}

std::string RecordCheck::message() const {
    using Kind = tavo::TavoError::Kind;
    if (!utf8_error_.empty()) return utf8_error_;
    if (header_refused()) {
        // Adds the header field still open to the closed ones, as header_refused() does. With a
        // limit of 3, three closed and one open make 4: too many columns. Otherwise the refusal
        // came from a name's length.
        const std::uint64_t fields = header_fields_ + (in_record_ && record_index_ == 0 ? 1 : 0);
        return write_error(fields > limit_ ? Kind::TooManyColumns : Kind::StringTooLong);
    }
    if (head_ && records_ == 0) return {};
    const std::size_t c = first_refused();
    if (c == SIZE_MAX) return {};
    return write_error(refusal_with_open_field(c) == Refusal::TooLong ? Kind::StringTooLong
                                                                      : Kind::TooManyValuesInArray);
}

}  // namespace tavo::files
