#include "src/lib/csv_reader.hpp"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>

#include "src/lib/utf8.hpp"

namespace csvtavo {

namespace {

constexpr std::size_t kBlock = 64;

inline std::uint64_t mask16(__m128i eq) noexcept {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(eq)));
}

}  // namespace

CsvReader::CsvReader(std::string_view document, std::size_t validation_window) noexcept
    : doc_(document.data()), size_(document.size()),
      window_(validation_window == 0 ? 1 : validation_window) {}

namespace {

// The comma/CR/LF and quote bitmaps of the 64 bytes at block_start. The last,
// short block is copied into a zero-padded buffer first; zero bytes are no
// structure, so no bit ever points past the document.
struct BlockBits {
    std::uint64_t delimiters;
    std::uint64_t quotes;
};

// Kept out of line: inlined, its constants and temporaries crowd the registers
// of the per-field loop, which runs several times per block.
[[gnu::noinline]] BlockBits scan_block(const char* doc, std::size_t size, std::size_t block_start) noexcept {
    const char* src = doc + block_start;
    alignas(16) char tail[kBlock];
    if (size - block_start < kBlock) {
        std::memset(tail, 0, kBlock);
        std::memcpy(tail, src, size - block_start);
        src = tail;
    }
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i quote = _mm_set1_epi8('"');
    BlockBits bits{0, 0};
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * k));
        const __m128i d = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, cr)),
                                       _mm_cmpeq_epi8(v, lf));
        bits.delimiters |= mask16(d) << (16 * k);
        bits.quotes |= mask16(_mm_cmpeq_epi8(v, quote)) << (16 * k);
    }
    return bits;
}

// The scanning state of one read, held in locals (registers) while a record is
// read and stored back after it: kept in the reader object, every store of a
// field view could alias it and force a reload per field.
struct Cursor {
    const char* doc;
    std::size_t size;
    std::size_t block;
    std::uint64_t delimiters;
    std::uint64_t quotes;

    void load(std::size_t block_start) noexcept {
        const BlockBits bits = scan_block(doc, size, block_start);
        block = block_start;
        delimiters = bits.delimiters;
        quotes = bits.quotes;
    }
    // Position of the first comma, CR or LF at or after `from`, or the size.
    std::size_t next_delimiter(std::size_t from) noexcept {
        for (;;) {
            const std::size_t b = from & ~(kBlock - 1);
            if (b != block) [[unlikely]] {
                if (from >= size) return size;
                load(b);
            }
            // Zero padding past the end of the document has no bits.
            const std::uint64_t m = delimiters >> (from - b);
            if (m != 0) [[likely]] return from + static_cast<std::size_t>(__builtin_ctzll(m));
            from = b + kBlock;
        }
    }
    // Position of the first quote at or after `from`, or the size.
    std::size_t next_quote(std::size_t from) noexcept {
        for (;;) {
            const std::size_t b = from & ~(kBlock - 1);
            if (b != block) {
                if (from >= size) return size;
                load(b);
            }
            const std::uint64_t m = quotes >> (from - b);
            if (m != 0) return from + static_cast<std::size_t>(__builtin_ctzll(m));
            from = b + kBlock;
        }
    }
};

}  // namespace

ReadStatus CsvReader::read_record(FieldBuffer& fields, CellArena& arena) {
    if (failed_) return ReadStatus::Error;
    if (ended_) return ReadStatus::End;

    const char* const doc = doc_;
    const std::size_t size = size_;
    const std::size_t record_byte = pos_;  // consumed when this read began
    std::size_t pos = pos_;
    if (pos == 0 && size >= 3 && std::memcmp(doc, "\xEF\xBB\xBF", 3) == 0) pos = 3;
    while (pos < size && (doc[pos] == '\n' || doc[pos] == '\r')) ++pos;  // empty lines
    if (pos >= size) {
        pos_ = size;
        ended_ = true;
        return ReadStatus::End;
    }

    Cursor cur{doc, size, block_start_, delimiters_, quotes_};
    const std::size_t first_field = fields.size();
    // The output cursor lives in a register; the buffer is touched only to grow.
    std::string_view* out = fields.cursor();
    std::string_view* out_limit = fields.limit();
    auto emit = [&](const char* data, std::size_t n) {
        if (out == out_limit) [[unlikely]] {
            fields.commit(out);
            fields.grow(1);
            out = fields.cursor();
            out_limit = fields.limit();
        }
        *out++ = std::string_view(data, n);
    };
    std::size_t record_end;  // offset of the terminator, or the document size
    for (;;) {
        std::size_t delimiter;  // the comma or line end that ends this field
        if (pos < size && doc[pos] == '"') {
            const std::size_t open = pos + 1;
            std::size_t q = cur.next_quote(open);
            bool copied = false;
            // Doubled quotes: gather the pieces into the arena.
            while (q + 1 < size && doc[q + 1] == '"') {
                if (!copied) {
                    arena.begin();
                    arena.append(doc + open, q + 1 - open);
                    copied = true;
                } else {
                    arena.append(doc + pos, q + 1 - pos);
                }
                pos = q + 2;
                q = cur.next_quote(pos);
            }
            if (copied) arena.append(doc + pos, q - pos);
            if (q >= size) {  // still open at the end of the document
                if (copied) {
                    const std::string_view text = arena.finish();
                    emit(text.data(), text.size());
                } else {
                    emit(doc + open, size - open);
                }
                record_end = size;
                pos = size;
                break;
            }
            const std::size_t after = q + 1;
            const char c = after < size ? doc[after] : ',';
            if (c == ',' || c == '\r' || c == '\n') {
                if (copied) {
                    const std::string_view text = arena.finish();
                    emit(text.data(), text.size());
                } else {
                    emit(doc + open, q - open);
                }
                delimiter = after;
            } else {
                // Text after the closing quote: appended up to the next delimiter.
                delimiter = cur.next_delimiter(after);
                if (!copied) {
                    arena.begin();
                    arena.append(doc + open, q - open);
                }
                arena.append(doc + after, delimiter - after);
                const std::string_view text = arena.finish();
                emit(text.data(), text.size());
            }
        } else {
            delimiter = cur.next_delimiter(pos);
            emit(doc + pos, delimiter - pos);
        }
        if (delimiter >= size) {
            record_end = size;
            pos = size;
            break;
        }
        const char c = doc[delimiter];
        pos = delimiter + 1;
        if (c == ',') continue;
        record_end = delimiter;
        if (c == '\r' && pos < size && doc[pos] == '\n') ++pos;
        break;
    }
    fields.commit(out);
    block_start_ = cur.block;
    delimiters_ = cur.delimiters;
    quotes_ = cur.quotes;

    // Usually the look-ahead has already passed this record and found it valid.
    if ((record_end > validated_ || invalid_at_ < record_end) &&
        !validate_record(record_end, fields.data() + first_field, fields.size() - first_field,
                         record_byte)) {
        failed_ = true;
        return ReadStatus::Error;
    }
    pos_ = pos;
    ++records_;
    return ReadStatus::Record;
}

// Validates the next window ahead of the cursor. A window reaches three bytes past
// its nominal end, so a sequence that starts inside it is never cut: a valid prefix
// shorter than the nominal window is a real invalid sequence.
void CsvReader::advance_validation() noexcept {
    const std::size_t nominal = std::min(size_, validated_ + window_);
    const std::size_t end = std::min(size_, nominal + 3);
    const std::size_t stop =
        validated_ + utf8::valid_prefix(doc_ + validated_, end - validated_);
    if (stop >= nominal) {
        validated_ = stop;
    } else {
        invalid_at_ = stop;
    }
}

bool CsvReader::validate_record(std::size_t record_end, const std::string_view* fields,
                                std::size_t field_count, std::size_t record_byte) {
    while (invalid_at_ == SIZE_MAX && validated_ < record_end) advance_validation();
    if (invalid_at_ >= record_end) return true;

    // The raw bytes of this record hold an invalid sequence. The fields may still
    // be valid (a quote removed between a lead byte and its continuation), so
    // check each one's unescaped text.
    for (std::size_t f = 0; f < field_count; ++f) {
        const std::size_t valid = utf8::valid_prefix(fields[f].data(), fields[f].size());
        if (valid < fields[f].size()) {
            const std::string_view document(doc_, size_);
            error_ = invalid_utf8_text(records_, line_of(document, record_byte), f, record_byte,
                                       valid);
            return false;
        }
    }
    // Valid after all: resume the look-ahead at this record's terminator.
    invalid_at_ = SIZE_MAX;
    validated_ = record_end;
    return true;
}

std::string invalid_utf8_text(std::uint64_t record, std::uint64_t line, std::size_t field,
                              std::size_t byte, std::size_t index) {
    std::string text = "CSV parse error: record ";
    text += std::to_string(record);
    text += " (line ";
    text += std::to_string(line);
    text += ", field: ";
    text += std::to_string(field);
    text += ", byte: ";
    text += std::to_string(byte);
    text += "): invalid utf-8: invalid UTF-8 in field ";
    text += std::to_string(field);
    text += " near byte index ";
    text += std::to_string(index);
    return text;
}

std::uint64_t line_of(std::string_view document, std::size_t consumed) noexcept {
    std::uint64_t line = 1;
    for (std::size_t i = 0; i < consumed && i < document.size(); ++i) {
        const char c = document[i];
        if (c == '\n') {
            ++line;
        } else if (c == '\r' && (i + 1 >= document.size() || document[i + 1] != '\n')) {
            ++line;
        }
    }
    return line;
}

}  // namespace csvtavo
