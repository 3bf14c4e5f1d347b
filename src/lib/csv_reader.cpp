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

// Builds the comma/CR/LF and quote bitmaps of the 64 bytes at block_start. The
// last, short block is copied into a zero-padded buffer first; zero bytes are no
// structure, so no bit ever points past the document.
void CsvReader::load_block(std::size_t block_start) noexcept {
    const char* src = doc_ + block_start;
    alignas(16) char tail[kBlock];
    if (size_ - block_start < kBlock) {
        std::memset(tail, 0, kBlock);
        std::memcpy(tail, src, size_ - block_start);
        src = tail;
    }
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i quote = _mm_set1_epi8('"');
    std::uint64_t delimiters = 0;
    std::uint64_t quotes = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * k));
        const __m128i d = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, cr)),
                                       _mm_cmpeq_epi8(v, lf));
        delimiters |= mask16(d) << (16 * k);
        quotes |= mask16(_mm_cmpeq_epi8(v, quote)) << (16 * k);
    }
    block_start_ = block_start;
    delimiters_ = delimiters;
    quotes_ = quotes;
}

// Position of the first comma, CR or LF at or after `from`, or the document size.
inline std::size_t CsvReader::next_delimiter(std::size_t from) noexcept {
    for (;;) {
        if (from >= size_) return size_;
        const std::size_t block = from & ~(kBlock - 1);
        if (block != block_start_) load_block(block);
        const std::uint64_t bits = delimiters_ >> (from - block);
        if (bits != 0) return from + static_cast<std::size_t>(__builtin_ctzll(bits));
        from = block + kBlock;
    }
}

// Position of the first quote at or after `from`, or the document size.
inline std::size_t CsvReader::next_quote(std::size_t from) noexcept {
    for (;;) {
        if (from >= size_) return size_;
        const std::size_t block = from & ~(kBlock - 1);
        if (block != block_start_) load_block(block);
        const std::uint64_t bits = quotes_ >> (from - block);
        if (bits != 0) return from + static_cast<std::size_t>(__builtin_ctzll(bits));
        from = block + kBlock;
    }
}

ReadStatus CsvReader::read_record(std::vector<std::string_view>& fields, CellArena& arena) {
    if (failed_) return ReadStatus::Error;
    if (ended_) return ReadStatus::End;

    const std::size_t record_byte = pos_;  // consumed when this read began
    std::size_t pos = pos_;
    if (pos == 0 && size_ >= 3 && std::memcmp(doc_, "\xEF\xBB\xBF", 3) == 0) pos = 3;
    while (pos < size_ && (doc_[pos] == '\n' || doc_[pos] == '\r')) ++pos;  // empty lines
    if (pos >= size_) {
        pos_ = size_;
        ended_ = true;
        return ReadStatus::End;
    }

    const std::size_t first_field = fields.size();
    std::size_t record_end;  // offset of the terminator, or the document size
    for (;;) {
        std::size_t delimiter;  // the comma or line end that ends this field
        if (pos < size_ && doc_[pos] == '"') {
            const std::size_t open = pos + 1;
            std::size_t q = next_quote(open);
            bool copied = false;
            std::size_t content_end = q;  // end of the contiguous content when not copied
            // Doubled quotes: gather the pieces into the arena.
            while (q < size_ && q + 1 < size_ && doc_[q + 1] == '"') {
                if (!copied) {
                    arena.begin();
                    arena.append(doc_ + open, q + 1 - open);
                    copied = true;
                } else {
                    arena.append(doc_ + pos, q + 1 - pos);
                }
                pos = q + 2;
                q = next_quote(pos);
            }
            if (copied) arena.append(doc_ + pos, q - pos);
            if (q >= size_) {  // still open at the end of the document
                fields.push_back(copied ? arena.finish() : std::string_view(doc_ + open, size_ - open));
                record_end = size_;
                pos = size_;
                break;
            }
            const std::size_t after = q + 1;
            const char c = after < size_ ? doc_[after] : ',';
            if (c == ',' || c == '\r' || c == '\n' || after == size_) {
                fields.push_back(copied ? arena.finish()
                                        : std::string_view(doc_ + open, content_end - open));
                delimiter = after;
            } else {
                // Text after the closing quote: appended up to the next delimiter.
                delimiter = next_delimiter(after);
                if (!copied) {
                    arena.begin();
                    arena.append(doc_ + open, q - open);
                }
                arena.append(doc_ + after, delimiter - after);
                fields.push_back(arena.finish());
            }
        } else {
            delimiter = next_delimiter(pos);
            fields.emplace_back(doc_ + pos, delimiter - pos);
        }
        if (delimiter >= size_) {
            record_end = size_;
            pos = size_;
            break;
        }
        const char c = doc_[delimiter];
        if (c == ',') {
            pos = delimiter + 1;
            continue;
        }
        record_end = delimiter;
        pos = delimiter + 1;
        if (c == '\r' && pos < size_ && doc_[pos] == '\n') ++pos;
        break;
    }

    if (!validate_record(record_end, fields.data() + first_field, fields.size() - first_field,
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
