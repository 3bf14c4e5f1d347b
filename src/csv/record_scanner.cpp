// RecordScanner: where records end in a CSV document that arrives piece by piece.
#include "src/csv/record_scanner.hpp"

#include <cstring>
#include <string_view>

#include <emmintrin.h>

#include "src/csv/block_classifier.hpp"
#include "src/csv/csv_rules.hpp"
#include "tavo/common/cpu_features.hpp"

namespace tavo::csv {

namespace {

// Bit i is the parity of the quotes at positions 0 to i.
inline std::uint64_t prefix_xor(std::uint64_t x) noexcept {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// Record ends of `n` bytes of `block` from `place`, by the dialect's state
// machine, for blocks where quote parity does not tell them: a bit per
// terminator that ends a record; updates `place`.
template <class Rules>
std::uint64_t exact_ends(const Rules& rules, const char* block, std::size_t n, Place& place) noexcept {
    std::uint64_t ends = 0;
    Place p = place;
    for (std::size_t i = 0; i < n; ++i) {
        const Transition t = transition(p, kind_of(rules, block[i]));
        if (t.move == Move::RecordEnd) ends |= std::uint64_t{1} << i;
        p = t.next;
    }
    place = p;
    return ends;
}

// The same with comment lines: `prefix` (not empty) read where a record would
// begin starts one, which runs to the next CR or LF. A prefix that turns out
// not to be one is read again as the record's first bytes.
template <class Rules>
std::uint64_t exact_ends_with_comments(const Rules& rules, std::string_view prefix, const char* block, std::size_t n,
                                       Place& place, bool& in_comment, std::uint32_t& matched) noexcept {
    std::uint64_t ends = 0;
    Place p = place;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = block[i];
        if (in_comment) {
            if (c == '\r' || c == '\n') {
                in_comment = false;
                p = Place::LineStart;
            }
            continue;
        }
        if (matched != 0) {
            if (c == prefix[matched]) {
                if (++matched == prefix.size()) {
                    matched = 0;
                    in_comment = true;
                }
                continue;
            }
            // (The prefix holds no CR or LF: none of its bytes ends a record.)
            p = Place::LineStart;
            for (std::uint32_t j = 0; j < matched; ++j) p = transition(p, kind_of(rules, prefix[j])).next;
            matched = 0;
        } else if (p == Place::LineStart && c == prefix[0]) {
            if (prefix.size() == 1) {
                in_comment = true;
            } else {
                matched = 1;
            }
            continue;
        }
        const Transition t = transition(p, kind_of(rules, c));
        if (t.move == Move::RecordEnd) ends |= std::uint64_t{1} << i;
        p = t.next;
    }
    place = p;
    return ends;
}

// The bits of the bytes of `block` equal to `c`.
inline std::uint64_t bytes_equal(const char* block, char c) noexcept {
    const __m128i v = _mm_set1_epi8(c);
    std::uint64_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
        bits |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, v)))) << (16 * i);
    }
    return bits;
}

// The position of the k-th (from 0) set bit of m.
inline unsigned select_bit(std::uint64_t m, std::uint64_t k) noexcept {
    for (; k > 0; --k) m &= m - 1;
    return static_cast<unsigned>(__builtin_ctzll(m));
}

}  // namespace

bool use_baseline_record_scan(bool baseline) noexcept {
    return tavo::use_simd_level(baseline ? tavo::Simd::Sse2 : tavo::simd_supported()) != tavo::Simd::Sse2;
}

namespace {

template <bool kComments, class Rules, class Classify>
[[gnu::always_inline]] inline bool scan_blocks(const Rules& rules, Classify classify, std::string_view comment,
                                               RecordScanner::Carry& carry, const char* data, std::size_t from,
                                               std::size_t size, bool final, std::uint64_t wanted,
                                               std::uint64_t& counted, std::size_t& end) noexcept {
    std::size_t p = from;
    bool in_comment = carry.in_comment;
    std::uint32_t matched = carry.matched;
    bool inside = carry.inside;
    bool after_terminator = carry.after_terminator;
    bool after_dq = carry.after_delimiter_or_quote;
    std::uint64_t lines = carry.line_breaks;
    std::uint64_t found = 0;
    bool done = false;
    for (;;) {
        const std::size_t left = size - p;
        // A block is decided once the byte after it is known too (a CR at its
        // end may start a CR LF pair).
        if (left == 0 || (!final && left <= kBlock)) break;
        const std::size_t n = left < kBlock ? left : kBlock;
        alignas(32) char tail[kBlock];
        const char* block = n < kBlock ? padded_block(data + p, n, tail) : data + p;
        const BlockClasses k = classify(block);
        const std::uint64_t terminators = k.crs | k.lfs;
        const std::uint64_t in_quotes = prefix_xor(k.quotes) ^ (inside ? ~std::uint64_t{0} : 0);
        const std::uint64_t opening = k.quotes & in_quotes;
        const std::uint64_t delimiter_or_quote = k.separators | terminators | k.quotes;
        const std::uint64_t opens_well = (delimiter_or_quote << 1) | (after_dq ? 1 : 0);
        // A comment may begin in the block, or goes on into it.
        bool comments = false;
        if constexpr (kComments) {
            comments = in_comment || matched != 0 ||
                       (bytes_equal(block, comment[0]) & ((terminators << 1) | (after_terminator ? 1 : 0))) != 0;
        }
        std::uint64_t ends;
        if (comments) {
            Place place = inside             ? Place::Quoted
                          : after_terminator ? Place::LineStart
                          : after_dq         ? Place::FieldStart
                                             : Place::Unquoted;
            ends = exact_ends_with_comments(rules, comment, block, n, place, in_comment, matched);
            if (final && n == left && matched != 0) {
                // The document ends inside what began as a prefix: a record.
                for (std::uint32_t j = 0; j < matched; ++j) place = transition(place, kind_of(rules, comment[j])).next;
                matched = 0;
            }
            inside = place == Place::Quoted;
            after_terminator = place == Place::LineStart;
            after_dq = place != Place::Unquoted;
        } else if ((opening & ~opens_well) == 0) [[likely]] {
            const std::uint64_t outside_terminators = terminators & ~in_quotes;
            ends = outside_terminators & ~((outside_terminators << 1) | (after_terminator ? 1 : 0));
            const unsigned last = static_cast<unsigned>(n - 1);
            inside = (in_quotes >> last) & 1;
            after_terminator = (outside_terminators >> last) & 1;
            after_dq = (delimiter_or_quote >> last) & 1;
        } else {
            // (After a quote outside a quoted section, a byte acts as after
            // a separator.)
            Place place = inside             ? Place::Quoted
                          : after_terminator ? Place::LineStart
                          : after_dq         ? Place::FieldStart
                                             : Place::Unquoted;
            ends = exact_ends(rules, block, n, place);
            inside = place == Place::Quoted;
            after_terminator = place == Place::LineStart;
            after_dq = place != Place::Unquoted;
        }
        const bool next_is_lf = n == kBlock && left > kBlock && data[p + kBlock] == '\n';
        const std::uint64_t breaks =
            k.lfs | (k.crs & ~((k.lfs >> 1) | (next_is_lf ? std::uint64_t{1} << 63 : 0)));

        const std::uint64_t here = static_cast<std::uint64_t>(__builtin_popcountll(ends));
        if (found + here >= wanted) {
            const unsigned e = select_bit(ends, wanted - found - 1);
            std::size_t boundary = p + e + 1;
            if (data[p + e] == '\r' && boundary < size && data[boundary] == '\n') ++boundary;
            const std::size_t in_block = boundary - p;  // 1 to 65
            if (in_block >= kBlock) {
                lines += static_cast<std::uint64_t>(__builtin_popcountll(breaks));
                if (in_block > kBlock) ++lines;  // the LF of a pair, first byte of the next block
            } else {
                lines += static_cast<std::uint64_t>(
                    __builtin_popcountll(breaks & ((std::uint64_t{1} << in_block) - 1)));
            }
            // A record boundary: just past a terminator, outside quotes.
            in_comment = false;
            matched = 0;
            inside = false;
            after_terminator = true;
            after_dq = true;
            found = wanted;
            p = boundary;
            done = true;
            break;
        }
        found += here;
        lines += static_cast<std::uint64_t>(__builtin_popcountll(breaks));
        p += n;
    }
    carry.in_comment = in_comment;
    carry.matched = matched;
    carry.inside = inside;
    carry.after_terminator = after_terminator;
    carry.after_delimiter_or_quote = after_dq;
    carry.line_breaks = lines;
    counted = found;
    end = p;
    return done;
}

using Scan = bool (*)(const void* rules, std::string_view comment, RecordScanner::Carry& carry, const char* data,
                      std::size_t from, std::size_t size, bool final, std::uint64_t wanted, std::uint64_t& counted,
                      std::size_t& end) noexcept;

// scan_blocks of one instruction set for one rules type, its classifier
// inlined, with comment lines or without.
#define TAVO_CSV_SCANNER_KERNEL(NAME, TARGET, CLASSIFY, QUOTES)                                                        \
    template <class Rules, bool kComments>                                                                             \
    [[gnu::flatten]] TARGET bool scan_##NAME(                                                                          \
        const void* rules, std::string_view comment, RecordScanner::Carry& carry, const char* data, std::size_t from,  \
        std::size_t size, bool final, std::uint64_t wanted, std::uint64_t& counted, std::size_t& end) noexcept {       \
        const Rules r = *static_cast<const Rules*>(rules);                                                             \
        return scan_blocks<kComments>(                                                                                 \
            r, [&r](const char* b) TARGET { return CLASSIFY(r, b); }, comment, carry, data, from, size, final, wanted, \
            counted, end);                                                                                             \
    }
TAVO_CSV_SIMD_VARIANTS(TAVO_CSV_SCANNER_KERNEL)
#undef TAVO_CSV_SCANNER_KERNEL

#define TAVO_CSV_SCANNER_ENTRY(NAME, TARGET, CLASSIFY, QUOTES) scan_##NAME<Rules, kComments>,
template <class Rules, bool kComments>
constexpr Scan kScans[] = {TAVO_CSV_SIMD_VARIANTS(TAVO_CSV_SCANNER_ENTRY)};
#undef TAVO_CSV_SCANNER_ENTRY

template <class Rules>
bool scan_with(const Rules& rules, std::string_view comment, RecordScanner::Carry& carry, const char* data,
               std::size_t from, std::size_t size, bool final, std::uint64_t wanted, std::uint64_t& counted,
               std::size_t& end) noexcept {
    const unsigned level = static_cast<unsigned>(tavo::simd_level());
    const Scan scan = comment.empty() ? kScans<Rules, false>[level] : kScans<Rules, true>[level];
    return scan(&rules, comment, carry, data, from, size, final, wanted, counted, end);
}

}  // namespace

bool RecordScanner::scan(const char* data, std::size_t from, std::size_t size, bool final, std::uint64_t wanted,
                         std::uint64_t& counted, std::size_t& end) noexcept {
    counted = 0;
    end = from;
    if (at_document_start_) {
        // A byte-order mark is no part of the first record.
        if (size - from < 3 && !final) return false;
        if (size - from >= 3 && std::memcmp(data + from, "\xEF\xBB\xBF", 3) == 0) from += 3;
        at_document_start_ = false;
    }
    if (skip_left_ != 0 && !skip_lines(data, from, size, final)) {
        end = from;
        return false;
    }
    end = from;
    if (wanted == 0) return true;
    // (The scanner needs no NibbleTable: it marks no delimiters.)
    return with_rules<false>(dialect_, [&](const auto& rules) {
        return scan_with(rules, dialect_.comment, carry_, data, from, size, final, wanted, counted, end);
    });
}

bool RecordScanner::skip_lines(const char* data, std::size_t& from, std::size_t size, bool final) noexcept {
    while (skip_left_ != 0) {
        std::size_t i = from;
        while (i < size && data[i] != '\n' && data[i] != '\r') ++i;
        if (i == size) {
            from = size;
            if (!final) return false;
            skip_left_ = 0;  // the document ends in a skipped line
            return true;
        }
        if (data[i] == '\r') {
            // A CR is one line end with the LF after it: that byte must be known.
            if (i + 1 == size && !final) {
                from = i;
                return false;
            }
            from = i + 1 < size && data[i + 1] == '\n' ? i + 2 : i + 1;
        } else {
            from = i + 1;
        }
        ++carry_.line_breaks;
        --skip_left_;
    }
    return true;
}

}  // namespace tavo::csv
