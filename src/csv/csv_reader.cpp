// CsvReader: records and fields of a CSV document in memory, with its UTF-8 checks and quote rules.
#include "src/csv/csv_reader.hpp"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>
#include <immintrin.h>

#include "src/csv/block_classifier.hpp"
#include "src/csv/csv_rules.hpp"
#include "tavo/common/cpu_features.hpp"
#include "tavo/common/utf8_check.hpp"

namespace tavo::csv {

namespace {

// The delimiter (separator, CR, LF) and quote bitmaps of one 64-byte block, as
// the general loop keeps them: bit i stands for byte block_start + i.
struct BlockBits {
    std::uint64_t delimiters;
    std::uint64_t quotes;
};

// The bitmaps of the block at block_start, from the classifier `classify`. The
// last, short block is copied into a zero-padded buffer first (padded_block).
// Kept out of line (one copy per instruction set and rules, each with its
// classifier inlined): inlined, its constants and temporaries crowd the
// registers of the per-field loop, which runs several times a block.
template <class Classify>
[[gnu::always_inline]] inline BlockBits scan_block(Classify classify, const char* doc, std::size_t size,
                                                   std::size_t block_start) noexcept {
    if (size - block_start >= kBlock) {
        const BlockClasses k = classify(doc + block_start);
        return BlockBits{k.delimiters, k.quotes};
    }
    alignas(32) char tail[kBlock];
    const BlockClasses k = classify(padded_block(doc + block_start, size - block_start, tail));
    return BlockBits{k.delimiters, k.quotes};
}

// Just past the line end of the line at `pos` (LF, CR LF or a lone CR; quotes
// are not read), or the size where the line has none.
inline std::size_t past_line(const char* doc, std::size_t size, std::size_t pos) noexcept {
    while (pos < size && doc[pos] != '\n' && doc[pos] != '\r') ++pos;
    if (pos >= size) return size;
    if (doc[pos] == '\r' && pos + 1 < size && doc[pos + 1] == '\n') return pos + 2;
    return pos + 1;
}

// The delimiter bits of the block at `block` (its bitmap `delimiters`) at or
// after `pos`; 0 where `pos` is past that block (or none is loaded), where the
// next search loads the block of `pos`.
inline std::uint64_t rest_after(std::size_t block, std::uint64_t delimiters, std::size_t pos) noexcept {
    if (block == SIZE_MAX || pos < block || pos - block >= kBlock) return 0;
    return delimiters & (~std::uint64_t{0} << (pos - block));
}

// Stores a field in its column-major slot.
template <bool kWide>
inline void store_field(std::string_view* slot, const char* data, std::size_t n) noexcept {
    *slot = std::string_view(data, n);
    // The slot four rows on starts the next cache line of this column: asking
    // for it now hides the miss when a wide table's columns are too many for
    // the hardware prefetcher to follow. (A few columns the hardware follows by
    // itself.)
    if constexpr (kWide) {
        __builtin_prefetch(
            reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(slot) + 4 * sizeof(std::string_view)), 1);
    }
}

// The scanning state of read_records: the cursor and the bitmaps of the block
// it is in (see CsvReader's members of the same names), and where the plain
// loop stopped.
struct Scan {
    std::size_t pos;
    std::size_t block;
    std::uint64_t delimiters;
    std::uint64_t quotes;
    std::uint64_t rest;
    std::size_t record_start;  // where the record being read began
    std::size_t column;        // fields of that record stored (0: at a record start)
    std::uint64_t separators;  // the separator bits of `block`, where the plain loop's helpers loaded it
};

// The first quote at or after `from`, from the bitmaps of `scan`'s block and of
// the whole blocks after it: those without a quote are scanned for quotes
// only, and `load` puts the one with the quote into `scan`. False where that
// would need the document's last block (one of fewer than 64 bytes), which
// only the general loop scans.
template <class Load, class Quotes64>
[[gnu::always_inline]] inline bool quote_in_whole_blocks(std::size_t from, const char* doc, std::size_t size,
                                                         Scan& scan, Load load, Quotes64 quotes64,
                                                         std::size_t& quote) {
    std::size_t b = from & ~(kBlock - 1);
    std::uint64_t m;  // the quote bits of block b at or after `from`
    if (b == scan.block) {
        m = scan.quotes >> (from - b);
        if (m != 0) {
            quote = from + static_cast<std::size_t>(__builtin_ctzll(m));
            return true;
        }
        b += kBlock;
        if (b + kBlock > size) return false;
        m = quotes64(doc + b);
    } else {
        if (b + kBlock > size) return false;
        m = quotes64(doc + b) & (~std::uint64_t{0} << (from - b));
    }
    while (m == 0) {
        b += kBlock;
        if (b + kBlock > size) return false;
        m = quotes64(doc + b);
    }
    load(b);
    quote = b + static_cast<std::size_t>(__builtin_ctzll(m));
    return true;
}

// The text of a quoted field that holds doubled quotes, unescaped into the
// arena: from the field's text at `open` and its first doubled quote at
// `quote`, up to the closing quote, which `quote` then holds. Loads blocks
// into `scan` as it goes; false (with the arena's cell unfinished, which is
// harmless) where the plain loop stops: at the document's last block. A block
// it loads comes with its separator bits, in scan.separators.
template <class Rules, class Scan64, class Quotes64>
[[gnu::always_inline]] inline bool unescape_quoted(const Rules& rules, Scan64 scan64, Quotes64 quotes64,
                                                   const char* doc, std::size_t size, Scan& scan, CellArena& arena,
                                                   std::size_t open, std::size_t& quote, std::string_view& text) {
    const auto load = [&](std::size_t b) {
        const BlockClasses bits = scan64(doc + b);  // a whole block: b + kBlock <= size
        scan.block = b;
        scan.delimiters = bits.delimiters;
        scan.quotes = bits.quotes;
        scan.separators = bits.separators;
    };
    // The pieces go straight into the arena's block; a short one 16 bytes at
    // a time where the document has as many after it (the bytes copied past
    // it are overwritten by the next piece, or lie past the cell).
    constexpr std::size_t kChunk = 16;
    arena.begin();
    std::size_t available = 0;
    char* out = arena.room(0, available);
    char* out_start = out;
    const auto put = [&](std::size_t from, std::size_t n) {
        if (available - static_cast<std::size_t>(out - out_start) < n + kChunk) [[unlikely]] {
            arena.extend(static_cast<std::size_t>(out - out_start));
            out = out_start = arena.room(n + kChunk, available);
        }
        if (n <= 4 * kChunk && size - from >= n + kChunk) {
            for (std::size_t i = 0; i < n; i += kChunk) std::memcpy(out + i, doc + from + i, kChunk);
        } else {
            std::memcpy(out, doc + from, n);
        }
        out += n;
    };
    std::size_t piece = open;  // the text not yet copied
    do {
        put(piece, quote + 1 - piece);  // up to the first quote of the pair
        piece = quote + 2;
        if (!quote_in_whole_blocks(piece, doc, size, scan, load, quotes64, quote)) return false;
    } while (quote + 1 < size && rules.is_quote(doc[quote + 1]));
    put(piece, quote - piece);
    arena.extend(static_cast<std::size_t>(out - out_start));
    text = arena.finish();
    return true;
}

// The common case of read_columns, in a loop of its own. From the cursor, at a
// record start, each record that has at most `width` fields, each unquoted or
// quoted with its delimiter right after the closing quote (doubled quotes are
// unescaped into `arena`), and that ends at a line end at most `checked_end`
// (the bytes known to be valid UTF-8) is stored at row `row` on of the
// column-major slots (field c at columns[c * stride + row]), missing fields as
// empty views, up to `max_records` records. Stops at the first record start or
// field it leaves to the general loop: an empty line, the document's first byte
// (a byte-order mark), a quoted field with text after its closing quote, a
// field beyond `width`, a terminator beyond `checked_end`, or a field that
// reaches the document's last 64 bytes (whose block the general loop scans).
// Returns the records stored; scan.column says how many fields of the next
// record are stored already.
//
// Out of line and with a state of its own, its loop keeps every value in a
// register; the general loop, with all its paths, has too many.
template <bool kWide, bool kQuotes, class Rules, class Scan64, class Quotes64, class Unescape>
[[gnu::always_inline]] inline std::size_t plain_records(const Rules& rules, Scan64 scan64, Quotes64 quotes64,
                                                        Unescape unescape_fn, const char* doc, std::size_t size,
                                                        Scan& scan, CellArena& arena, std::string_view* columns,
                                                        std::size_t stride, std::size_t width, std::size_t row,
                                                        std::size_t max_records, std::size_t checked_end) {
    std::size_t pos = scan.pos;
    std::size_t block = scan.block;
    std::uint64_t rest = scan.rest;
    std::size_t record_start = pos;
    // The output cursor: the slot of the next field, the slots the record has
    // left, and the records left to store. A record's slots are `stride` apart;
    // once they are all filled, the next record's first slot is the row after
    // the first one's, `span` views back plus one.
    std::string_view* slot = columns + row;
    std::size_t left = width;
    std::size_t records_left = max_records;
    const std::size_t span = width * stride;
    const std::ptrdiff_t next_row = 1 - static_cast<std::ptrdiff_t>(span);
    // Whether this loop loaded `block`, and then its separator bits (the
    // general loop does not track them).
    bool separators_known = false;
    std::uint64_t separators = 0;
    const auto load = [&](std::size_t b) {
        const BlockClasses bits = scan64(doc + b);  // a whole block: b + kBlock <= size
        block = b;
        scan.block = b;
        scan.delimiters = bits.delimiters;
        scan.quotes = bits.quotes;
        separators_known = true;
        separators = bits.separators;
    };
    // The document's first byte may begin a byte-order mark, which the general
    // loop skips; past it no record starts at 0. An empty line shows as a line
    // end at the record's start, and the end of the document as a block that
    // cannot be loaded, so a record start needs no test of its own.
    if (pos == 0 || records_left == 0) goto stop;
    for (;;) {
        if (rest == 0) {
            // The next delimiter is in a later block: the one holding the
            // cursor, if that is not the current one, or one after it.
            std::size_t b = pos & ~(kBlock - 1);
            std::uint64_t m = 0;
            if (b != block) {
                if (b + kBlock > size) goto stop;
                load(b);
                m = scan.delimiters & (~std::uint64_t{0} << (pos - b));
            }
            while (m == 0) {
                b += kBlock;
                if (b + kBlock > size) goto stop;
                load(b);
                m = scan.delimiters;
            }
            rest = m;
            // The fields of the block that end before its first quote (all of
            // them where it has none; none of them holds a quote), when the
            // field at the cursor does not begin with one (it may have begun
            // in an earlier block). Where a quote leaves fewer than two of
            // them, the steps below cost less.
            const std::uint64_t usable = rest & ((scan.quotes & (~scan.quotes + 1)) - 1);
            if (separators_known && !rules.is_quote(doc[pos]) && (scan.quotes == 0 || (usable & (usable - 1)) != 0)) {
                // The fields of a record up to its line end (or the block's
                // end, or its first quote), each taking only its store, while
                // the record has slots for all of them; the line end then ends
                // the record and starts the next in the same block; at the
                // block's end the next block, for as long as the blocks are
                // whole and hold no quote. Where the fields do not fit, a
                // record has a field beyond the width, and from a block's
                // first quote on, the steps below take the fields (and stop
                // at the one beyond the width).
                const char* block_text = doc + block;
                const char* from = doc + pos;
                const char* record_begin = doc + record_start;
                const char* const checked = doc + checked_end;
                std::uint64_t bits = rest;
                std::uint64_t quotes = scan.quotes;
                std::uint64_t before_quote = (quotes & (~quotes + 1)) - 1;  // the bits before the block's first quote
                std::uint64_t cm = separators;
                // The run goes on to the next block while that is whole and
                // not the document's last (it starts before stop_at + 64);
                // the bitmaps of a block it loads go to `scan` at once, its
                // place once the run ends.
                const char* const stop_at = doc + (size >= 2 * kBlock ? size - 2 * kBlock + 1 : 0);
                bool done = false;  // stopped: an empty line, a record not known valid, or all records stored
                // Past the line end at `end`, once its bit is cleared from
                // `bits`: a CR LF pair ends the record as one terminator, the
                // record's missing fields become empty views and the next
                // record starts. False once all records are stored.
                const auto end_record = [&](const char* end) {
                    from = end + 1;
                    if (*end == '\r' && from != doc + size && *from == '\n') {
                        ++from;
                        bits &= bits - 1;  // the LF's bit, if it is in this block
                    }
                    record_begin = from;
                    for (; left != 0; --left) {
                        *slot = kMissingField;
                        slot += stride;
                    }
                    slot += next_row;
                    left = width;
                    return --records_left != 0;
                };
                for (;;) {
                    const std::uint64_t usable = bits & before_quote;
                    const std::uint64_t ends = usable & ~cm;
                    // The delimiters up to the first line end, that one
                    // included (all of `usable` where there is none): one
                    // field each.
                    const std::uint64_t fields = usable & (ends ^ (ends - 1));
                    const std::size_t n = static_cast<std::size_t>(__builtin_popcountll(fields));
                    if (n > left) break;
                    // One store per field; the delimiters' bits are cleared
                    // from `bits`.
                    const auto store_fields = [&]() {
                        bits ^= fields;
                        left -= n;
                        for (std::uint64_t f = fields; f != 0; f &= f - 1) {
                            // (Hidden from the compiler, which would otherwise
                            // count the loop's trips and recompute the cursor
                            // after it: a multiply and a live register more
                            // per record.)
                            asm("" : "+r"(f));
                            const char* const d = block_text + static_cast<unsigned>(__builtin_ctzll(f));
                            store_field<kWide>(slot, from, static_cast<std::size_t>(d - from));
                            slot += stride;
                            from = d + 1;
                        }
                    };
                    if (ends != 0) {
                        // The last of the fields ends at the line end. An
                        // empty line, or a record not known valid, is left
                        // to the steps below, from the cursor on.
                        const char* const end = block_text + static_cast<unsigned>(__builtin_ctzll(ends));
                        if (end == record_begin || end > checked) [[unlikely]] {
                            done = true;
                            break;
                        }
                        store_fields();
                        if (!end_record(end)) {
                            done = true;
                            break;
                        }
                        if ((bits & before_quote) != 0) continue;
                    } else if (n != 0) {
                        store_fields();
                    }
                    // The block is done up to its next quote. Where that opens
                    // the field at the cursor and the field closes in the
                    // block, with a separator or line end right after its closing
                    // quote (not a doubled one), the field is taken here and
                    // the runs go on after it (kQuotes: in tables where quotes
                    // were met; elsewhere the loop without this step keeps
                    // more of its state in registers); other quotes are left
                    // to the steps below. Without a quote, the next block.
                    if (kQuotes && quotes != 0) {
                        const unsigned open = static_cast<unsigned>(__builtin_ctzll(quotes));
                        const std::uint64_t inside = quotes & (quotes - 1);  // the quotes after it
                        if (block_text + open != from || inside == 0) break;
                        const unsigned close = static_cast<unsigned>(__builtin_ctzll(inside));
                        // The bit of the byte after the closing quote (none
                        // where that is in the next block).
                        const std::uint64_t after_bit = std::uint64_t{2} << close;
                        if ((bits & after_bit) == 0 || left == 0) break;
                        const char* const delimiter = block_text + close + 1;
                        const bool at_separator = (cm & after_bit) != 0;
                        if (!at_separator && delimiter > checked) {
                            done = true;
                            break;
                        }
                        store_field<kWide>(slot, from + 1, close - open - 1);
                        slot += stride;
                        --left;
                        bits &= ~(after_bit - 1) ^ after_bit;  // the delimiters after this one
                        quotes = inside & (inside - 1);
                        before_quote = (quotes & (~quotes + 1)) - 1;
                        if (at_separator) {
                            from = delimiter + 1;
                            continue;
                        }
                        if (!end_record(delimiter)) {
                            done = true;
                            break;
                        }
                        continue;
                    }
                    if (quotes != 0 || block_text >= stop_at) break;
                    block_text += kBlock;
                    const BlockClasses next = scan64(block_text);
                    scan.delimiters = next.delimiters;
                    scan.quotes = next.quotes;
                    quotes = next.quotes;
                    before_quote = (quotes & (~quotes + 1)) - 1;
                    cm = next.separators;
                    bits = next.delimiters;
                    // The cursor is at most one byte into the block: past
                    // the LF of a CR LF pair split by the seam.
                    if (from > block_text) bits &= bits - 1;
                }
                pos = static_cast<std::size_t>(from - doc);
                record_start = static_cast<std::size_t>(record_begin - doc);
                rest = bits;
                block = static_cast<std::size_t>(block_text - doc);
                scan.block = block;
                separators = cm;
                if (done) goto stop;
                if (rest == 0) continue;
            }
        }
        if (left == 0) goto stop;
        std::size_t delimiter;  // the separator or line end that ends the field
        const char* text = doc + pos;
        std::size_t length;
        std::uint64_t after_rest;  // `rest` once the delimiter is taken
        if (!rules.is_quote(*text)) [[likely]] {
            delimiter = block + static_cast<std::size_t>(__builtin_ctzll(rest));
            length = delimiter - pos;
            after_rest = rest & (rest - 1);
        } else {
            // A quoted field: its text runs to the first quote that is
            // not doubled, and its delimiter must follow that quote. Text
            // after the closing quote, and a field that reaches the
            // document's last block, are left to the general loop (which
            // scans again the blocks loaded here and resynchronises `rest`).
            const std::size_t open = pos + 1;
            std::size_t quote;
            if (!quote_in_whole_blocks(open, doc, size, scan, load, quotes64, quote)) goto stop;
            if (quote + 1 < size && rules.is_quote(doc[quote + 1])) [[unlikely]] {
                std::string_view unescaped;
                if (!unescape_fn(doc, size, scan, arena, open, quote, unescaped)) goto stop;
                if (scan.block != block) {
                    block = scan.block;
                    separators = scan.separators;
                    separators_known = true;
                }
                text = unescaped.data();
                length = unescaped.size();
            } else {
                text = doc + open;
                length = quote - open;
            }
            delimiter = quote + 1;
            if (delimiter >= size) goto stop;
            const char after = doc[delimiter];
            if (!rules.is_separator(after) && after != '\n' && after != '\r') goto stop;
            const std::size_t b = delimiter & ~(kBlock - 1);
            if (b != block) {
                if (b + kBlock > size) goto stop;
                load(b);
            }
            const std::uint64_t m = scan.delimiters & (~std::uint64_t{0} << (delimiter - b));
            after_rest = m & (m - 1);
        }
        const char c = doc[delimiter];
        if (rules.is_separator(c)) {
            rest = after_rest;
            store_field<kWide>(slot, text, length);
            slot += stride;
            --left;
            pos = delimiter + 1;
            continue;
        }
        // A line end: an empty line where it is the record's first byte.
        if (delimiter > checked_end || delimiter == record_start) goto stop;
        rest = after_rest;
        store_field<kWide>(slot, text, length);
        slot += stride;
        --left;
        pos = delimiter + 1;
        if (c == '\r' && pos < size && doc[pos] == '\n') {
            ++pos;
            rest &= rest - 1;  // the LF's bit, the lowest one left
        }
        record_start = pos;
        // The record's missing fields become empty views and the next
        // record starts.
        for (; left != 0; --left) {
            *slot = kMissingField;
            slot += stride;
        }
        slot += next_row;
        left = width;
        if (--records_left == 0) goto stop;
    }
stop:
    scan.pos = pos;
    scan.rest = rest;
    scan.record_start = record_start;
    scan.column = width - left;
    return max_records - records_left;
}

// The kernels of one instruction set for one rules type: scan_block,
// unescape_quoted and plain_records, each with that set's classifiers inlined
// (a call to one from the per-field loop would take the registers the loop
// needs). The rules are copied into the kernel, and their copy's address is
// never taken (the out-of-line unescape_quoted gets the caller's), so that a
// dialect's bytes stay in registers however the loop stores its fields.
using Plain = std::size_t (*)(const void* rules, const char* doc, std::size_t size, Scan& scan, CellArena& arena,
                              std::string_view* columns, std::size_t stride, std::size_t width, std::size_t row,
                              std::size_t max_records, std::size_t checked_end);
using ScanBlock = BlockBits (*)(const void* rules, const char* doc, std::size_t size, std::size_t block_start) noexcept;

#define TAVO_CSV_READER_KERNELS(NAME, TARGET, CLASSIFY, QUOTES)                                                        \
    template <class Rules>                                                                                             \
    [[gnu::noinline]] TARGET BlockBits scan_block_##NAME(const void* rules, const char* doc, std::size_t size,         \
                                                         std::size_t block_start) noexcept {                           \
        const Rules& r = *static_cast<const Rules*>(rules);                                                            \
        return scan_block([&r](const char* p) TARGET { return CLASSIFY(r, p); }, doc, size, block_start);              \
    }                                                                                                                  \
    template <class Rules>                                                                                             \
    [[gnu::noinline]] TARGET bool unescape_quoted_##NAME(const Rules& r, const char* doc, std::size_t size,            \
                                                         Scan& scan, CellArena& arena, std::size_t open,               \
                                                         std::size_t& quote, std::string_view& text) {                 \
        return unescape_quoted(                                                                                        \
            r, [&r](const char* p) TARGET { return CLASSIFY(r, p); },                                                  \
            [&r](const char* p) TARGET { return QUOTES(r, p); }, doc, size, scan, arena, open, quote, text);           \
    }                                                                                                                  \
    template <class Rules, bool kWide, bool kQuotes>                                                                   \
    [[gnu::noinline, gnu::flatten]] TARGET std::size_t plain_records_##NAME(                                           \
        const void* rules, const char* doc, std::size_t size, Scan& scan, CellArena& arena, std::string_view* columns, \
        std::size_t stride, std::size_t width, std::size_t row, std::size_t max_records, std::size_t checked_end) {    \
        const Rules& given = *static_cast<const Rules*>(rules);                                                        \
        const Rules r = given;                                                                                         \
        const auto unescape = [&given](const char* d, std::size_t n, Scan& s, CellArena& a, std::size_t open,          \
                                       std::size_t& quote, std::string_view& text) {                                   \
            return unescape_quoted_##NAME<Rules>(given, d, n, s, a, open, quote, text);                                \
        };                                                                                                             \
        return plain_records<kWide, kQuotes>(                                                                          \
            r, [&r](const char* p) TARGET { return CLASSIFY(r, p); },                                                  \
            [&r](const char* p) TARGET { return QUOTES(r, p); }, unescape, doc, size, scan, arena, columns, stride,    \
            width, row, max_records, checked_end);                                                                     \
    }
TAVO_CSV_SIMD_VARIANTS(TAVO_CSV_READER_KERNELS)
#undef TAVO_CSV_READER_KERNELS

// The kernels of each instruction set (indexed by tavo::Simd) for one rules
// type; plain[kWide][kQuotes].
struct ReaderKernels {
    ScanBlock scan_block;
    Plain plain[2][2];
};

#define TAVO_CSV_READER_ENTRY(NAME, TARGET, CLASSIFY, QUOTES)                                             \
    ReaderKernels{scan_block_##NAME<Rules>,                                                               \
                  {{plain_records_##NAME<Rules, false, false>, plain_records_##NAME<Rules, false, true>}, \
                   {plain_records_##NAME<Rules, true, false>, plain_records_##NAME<Rules, true, true>}}},
template <class Rules>
constexpr ReaderKernels kReaderKernels[] = {TAVO_CSV_SIMD_VARIANTS(TAVO_CSV_READER_ENTRY)};
#undef TAVO_CSV_READER_ENTRY

template <class Rules>
const ReaderKernels& reader_kernels() noexcept {
    return kReaderKernels<Rules>[static_cast<unsigned>(tavo::simd_level())];
}

}  // namespace

bool use_baseline_scan(bool baseline) noexcept {
    return tavo::use_simd_level(baseline ? tavo::Simd::Sse2 : tavo::simd_supported()) != tavo::Simd::Sse2;
}

CsvReader::CsvReader(std::string_view document, std::size_t validation_window, const Dialect& dialect) noexcept
    : doc_(document.data()),
      size_(document.size()),
      dialect_(dialect),
      comment_first_(dialect.comment.empty() ? -1 : static_cast<unsigned char>(dialect.comment[0])),
      window_(validation_window == 0 ? 1 : validation_window) {}

CsvReader::CsvReader(std::string_view document, const DocumentOrigin& origin, std::size_t validation_window,
                     const Dialect& dialect) noexcept
    : doc_(document.data()),
      size_(document.size()),
      records_(origin.records),
      line_base_(origin.line_breaks),
      byte_base_(origin.bytes),
      dialect_(dialect),
      comment_first_(dialect.comment.empty() ? -1 : static_cast<unsigned char>(dialect.comment[0])),
      window_(validation_window == 0 ? 1 : validation_window) {}

CsvReader::CsvReader(std::string_view document, const Dialect& dialect) noexcept
    : CsvReader(document, kValidationWindow, dialect) {}

CsvReader::CsvReader(std::string_view document, const DocumentOrigin& origin, const Dialect& dialect) noexcept
    : CsvReader(document, origin, kValidationWindow, dialect) {}

ReadStatus CsvReader::read_record(FieldBuffer& fields, CellArena& arena) {
    std::size_t delivered = 0;
    return with_rules(dialect_, [&](const auto& rules) {
        return read_records<Output::Fields>(rules, &fields, nullptr, 0, arena, 0, 1, delivered);
    });
}

ReadStatus CsvReader::read_rows(FieldBuffer& cells, CellArena& arena, std::size_t width,
                                std::size_t max_records, std::size_t& delivered) {
    return with_rules(dialect_, [&](const auto& rules) {
        return read_records<Output::Rows>(rules, &cells, nullptr, 0, arena, width, max_records, delivered);
    });
}

ReadStatus CsvReader::read_columns(std::string_view* cells, std::size_t stride, std::size_t width,
                                   CellArena& arena, std::size_t max_records, std::size_t& delivered) {
    if (max_records > stride) max_records = stride;
    return with_rules(dialect_, [&](const auto& rules) {
        if (width > 16) {
            return read_records<Output::WideColumns>(rules, nullptr, cells, stride, arena, width, max_records,
                                                     delivered);
        }
        return read_records<Output::Columns>(rules, nullptr, cells, stride, arena, width, max_records, delivered);
    });
}

// The scanning loop. Everything it touches per field (document, cursor, block
// bitmaps, output cursor) is held in locals for the whole call and stored back at
// the end: kept in the reader object, every store of a field view could alias it
// and force a reload per field.
template <CsvReader::Output kOutput, class Rules>
ReadStatus CsvReader::read_records(const Rules& given, FieldBuffer* field_buffer, std::string_view* columns,
                                   std::size_t stride, CellArena& arena, std::size_t width, std::size_t max_records,
                                   std::size_t& delivered) {
    delivered = 0;
    if (failed_) return ReadStatus::Error;
    if (ended_) return ReadStatus::End;

    const char* const doc = doc_;
    const std::size_t size = size_;
    std::size_t pos = pos_;
    std::uint64_t records = records_;
    std::size_t block = block_start_;
    std::uint64_t delimiters = delimiters_;
    std::uint64_t quotes = quotes_;
    std::uint64_t rest = rest_;  // delimiter bits of `block` at or after the cursor

    // The rules in a copy whose address is never taken (the kernels get the
    // caller's), so that their bytes stay in registers.
    const Rules rules = given;
    // The first byte of the comment prefix, or -1 without comments.
    const int comment_first = comment_first_;
    const ReaderKernels& kernels = reader_kernels<Rules>();
    const ScanBlock scan_block_fn = kernels.scan_block;
    auto load = [&](std::size_t b) {
        const BlockBits bits = scan_block_fn(&given, doc, size, b);
        block = b;
        delimiters = bits.delimiters;
        quotes = bits.quotes;
    };
    // The first separator, CR or LF at or after `from` (or the size); leaves in
    // `rest` the delimiter bits after it.
    auto find_delimiter = [&](std::size_t from) -> std::size_t {
        std::size_t b = from & ~(kBlock - 1);
        std::uint64_t m;
        if (b == block) {
            m = delimiters & (~std::uint64_t{0} << (from - b));
        } else {
            if (from >= size) {
                rest = 0;
                return size;
            }
            load(b);
            m = delimiters & (~std::uint64_t{0} << (from - b));
        }
        while (m == 0) {
            b += kBlock;
            if (b >= size) {
                rest = 0;
                return size;
            }
            load(b);
            m = delimiters;
        }
        rest = m & (m - 1);
        return b + static_cast<std::size_t>(__builtin_ctzll(m));
    };
    // The first quote at or after `from`, or the size. Leaves `rest` stale: the
    // caller resynchronises it with find_delimiter.
    auto find_quote = [&](std::size_t from) -> std::size_t {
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
    };

    // Output cursor in a register; the buffer is touched only to grow.
    // Column-major output: field `column` of record `row` of this call goes to
    // columns[column * stride + row].
    constexpr bool kColumns = kOutput == Output::Columns || kOutput == Output::WideColumns;
    FieldBuffer& fields = kColumns ? extra_ : *field_buffer;
    std::string_view* out = fields.cursor();
    std::string_view* out_limit = fields.limit();
    std::size_t row = 0;
    std::size_t column = 0;
    auto push = [&](const char* data, std::size_t n) __attribute__((always_inline)) {
        if (out == out_limit) [[unlikely]] {
            fields.commit(out);
            fields.grow(1);
            out = fields.cursor();
            out_limit = fields.limit();
        }
        *out++ = std::string_view(data, n);
    };
    // (Both inlined: the general loop calls them at a dozen places.)
    auto emit = [&](const char* data, std::size_t n) __attribute__((always_inline)) {
        if constexpr (kColumns) {
            if (column < width) [[likely]] {
                store_field<kOutput == Output::WideColumns>(columns + column * stride + row, data, n);
            } else {
                push(data, n);
            }
            ++column;
        } else {
            push(data, n);
        }
    };

    ReadStatus status = ReadStatus::Record;
    while (delivered < max_records) {
        std::size_t record_byte = pos;  // consumed when this record's read began
        bool resumed = false;           // the plain loop stored the record's first fields
        if constexpr (kColumns) {
            out = fields.data();  // no extra field of this record yet
            column = 0;
            // (Comment lines begin where a record would: the plain loop, which
            // runs from one record to the next, does not look for them.)
            if (plain_pause_ == 0 && dialect_.comment.empty()) {
                Scan scan{pos, block, delimiters, quotes, rest, pos, 0, 0};
                constexpr bool kWide = kOutput == Output::WideColumns;
                const std::size_t checked_end = std::min(validated_, invalid_at_);
                const std::size_t left = max_records - delivered;
                const Plain plain = kernels.plain[kWide][quotes_met_];
                const std::size_t taken =
                    plain(&given, doc, size, scan, arena, columns, stride, width, row, left, checked_end);
                if (scan.quotes != 0) quotes_met_ = true;
                pos = scan.pos;
                block = scan.block;
                delimiters = scan.delimiters;
                quotes = scan.quotes;
                rest = scan.rest;
                row += taken;
                records += taken;
                delivered += taken;
                if (delivered == max_records) break;
                column = scan.column;
                resumed = column != 0;
                record_byte = resumed ? scan.record_start : pos;
                // Where most records need the general loop (long quoted fields,
                // doubled quotes), calling the plain one first for each of them
                // costs more than it saves: after a run of calls that completed
                // no record, the next records go straight to the general loop.
                if (taken != 0) {
                    plain_misses_ = 0;
                } else if (++plain_misses_ == kPlainMisses) {
                    plain_misses_ = 0;
                    plain_pause_ = kPlainPause;
                }
            } else {
                --plain_pause_;
            }
        }
        if (!resumed) {
            if (pos == 0 && byte_base_ == 0) [[unlikely]] {
                if (size >= 3 && std::memcmp(doc, "\xEF\xBB\xBF", 3) == 0) pos = 3;
                // The lines skipped before anything is read.
                if (dialect_.skip_rows != 0) {
                    for (std::uint64_t n = 0; n < dialect_.skip_rows && pos < size; ++n)
                        pos = past_line(doc, size, pos);
                    record_byte = pos;
                    rest = rest_after(block, delimiters, pos);
                }
            }
            // Empty lines, and comment lines. Each skipped byte of an empty
            // line is the lowest delimiter bit left.
            for (;;) {
                while (pos < size && (doc[pos] == '\n' || doc[pos] == '\r')) {
                    ++pos;
                    rest &= rest - 1;
                }
                if (comment_first < 0 || pos >= size || static_cast<unsigned char>(doc[pos]) != comment_first)
                    [[likely]]
                    break;
                const std::string_view comment = dialect_.comment;
                if (size - pos < comment.size() || std::memcmp(doc + pos, comment.data(), comment.size()) != 0) break;
                pos = past_line(doc, size, pos);
                rest = rest_after(block, delimiters, pos);
            }
            if (pos >= size) {
                pos = size;
                ended_ = true;
                status = ReadStatus::End;
                break;
            }
        }

        const std::size_t first_field = static_cast<std::size_t>(out - fields.data());
        std::size_t record_end;  // offset of the terminator, or the document size
        // Every field of the record (or those the plain loop left), whatever
        // its quoting.
        for (;;) {
            std::size_t delimiter;  // the separator or line end that ends this field
            if (pos < size && rules.is_quote(doc[pos])) [[unlikely]] {
                const std::size_t open = pos + 1;
                std::size_t q = find_quote(open);
                bool copied = false;
                // Doubled quotes: gather the pieces into the arena.
                while (q + 1 < size && rules.is_quote(doc[q + 1])) {
                    if (!copied) {
                        arena.begin();
                        arena.append(doc + open, q + 1 - open);
                        copied = true;
                    } else {
                        arena.append(doc + pos, q + 1 - pos);
                    }
                    pos = q + 2;
                    q = find_quote(pos);
                }
                if (copied) arena.append(doc + pos, q - pos);
                if (q >= size) {  // still open at the end of the document
                    if (copied) {
                        const std::string_view text = arena.finish();
                        emit(text.data(), text.size());
                    } else {
                        emit(doc + open, size - open);
                    }
                    rest = 0;
                    record_end = size;
                    pos = size;
                    break;
                }
                const std::size_t after = q + 1;
                delimiter = find_delimiter(after);
                if (delimiter == after) {
                    if (copied) {
                        const std::string_view text = arena.finish();
                        emit(text.data(), text.size());
                    } else {
                        emit(doc + open, q - open);
                    }
                } else {
                    // Text after the closing quote: appended up to the delimiter.
                    if (!copied) {
                        arena.begin();
                        arena.append(doc + open, q - open);
                    }
                    arena.append(doc + after, delimiter - after);
                    const std::string_view text = arena.finish();
                    emit(text.data(), text.size());
                }
                if (delimiter >= size) {
                    record_end = size;
                    pos = size;
                    break;
                }
            } else if (rest != 0) [[likely]] {
                // A delimiter bit of the current block: always a byte of the
                // document (the last block's padding has no bits).
                delimiter = block + static_cast<std::size_t>(__builtin_ctzll(rest));
                rest &= rest - 1;
                emit(doc + pos, delimiter - pos);
            } else {
                delimiter = find_delimiter(pos);
                emit(doc + pos, delimiter - pos);
                if (delimiter >= size) {
                    record_end = size;
                    pos = size;
                    break;
                }
            }
            const char c = doc[delimiter];
            pos = delimiter + 1;
            if (rules.is_separator(c)) continue;
            record_end = delimiter;
            if (c == '\r' && pos < size && doc[pos] == '\n') {
                ++pos;
                rest &= rest - 1;  // the LF's bit, the lowest one left
            }
            break;
        }

        // Usually the look-ahead has already passed this record and found it valid.
        if (record_end > validated_ || invalid_at_ < record_end) {
            fields.commit(out);
            const std::string_view* record_fields = fields.data() + first_field;
            std::size_t field_count = fields.size() - first_field;
            if constexpr (kColumns) {
                gathered_.clear();
                for (std::size_t c = 0; c < column && c < width; ++c) gathered_.push_back(columns[c * stride + row]);
                for (std::size_t f = 0; f < fields.size(); ++f) gathered_.push_back(fields[f]);
                record_fields = gathered_.data();
                field_count = gathered_.size();
            }
            const bool valid = validate_record(record_end, record_fields, field_count, record_byte, records);
            if (!valid) {
                failed_ = true;
                status = ReadStatus::Error;
                break;
            }
        }
        if constexpr (kColumns) {
            for (; column < width; ++column) columns[column * stride + row] = kMissingField;
            ++row;
        } else if constexpr (kOutput == Output::Rows) {
            std::size_t count = static_cast<std::size_t>(out - fields.data()) - first_field;
            if (count > width) {
                out = fields.data() + first_field + width;
            } else {
                for (; count < width; ++count) emit(kMissingField.data(), 0);
            }
        }
        ++records;
        ++delivered;
    }

    fields.commit(out);
    pos_ = pos;
    records_ = records;
    block_start_ = block;
    delimiters_ = delimiters;
    quotes_ = quotes;
    rest_ = rest;
    return status;
}

// Validates the next window ahead of the cursor. A window reaches three bytes past
// its nominal end, so a sequence that starts inside it is never cut: a valid prefix
// shorter than the nominal window is a real invalid sequence.
void CsvReader::advance_validation() noexcept {
    const std::size_t nominal = std::min(size_, validated_ + window_);
    if (tavo::simd_level() >= tavo::Simd::Avx2) {
        // The whole-window check, on a window ended before a continuation byte
        // so that a valid document is never cut inside a sequence. Only when it
        // fails does the exact scan below look for where.
        std::size_t cut = nominal;
        for (int k = 0; k < 3 && cut < size_ && cut > validated_ &&
                        (static_cast<unsigned char>(doc_[cut]) & 0xC0) == 0x80;
             ++k) {
            --cut;
        }
        if (cut > validated_ && utf8::is_valid_avx2(doc_ + validated_, cut - validated_)) {
            validated_ = cut;
            return;
        }
    }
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
                                std::size_t field_count, std::size_t record_byte,
                                std::uint64_t record) {
    while (invalid_at_ == SIZE_MAX && validated_ < record_end) advance_validation();
    if (invalid_at_ >= record_end) return true;

    // The raw bytes of this record hold an invalid sequence. The fields may still
    // be valid (a quote removed between a lead byte and its continuation), so
    // check each one's unescaped text.
    for (std::size_t f = 0; f < field_count; ++f) {
        const std::size_t valid = utf8::valid_prefix(fields[f].data(), fields[f].size());
        if (valid < fields[f].size()) {
            const std::string_view document(doc_, size_);
            error_ = invalid_utf8_text(record, line_base_ + line_of(document, record_byte), f,
                                       byte_base_ + record_byte, valid);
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

}  // namespace tavo::csv
