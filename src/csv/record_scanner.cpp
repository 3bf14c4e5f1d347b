// RecordScanner: where records end in a CSV document that arrives piece by piece.
#include "src/csv/record_scanner.hpp"

#include <cstring>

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

template <class Rules, class Classify>
[[gnu::always_inline]] inline bool scan_blocks(const Rules& rules, Classify classify, RecordScanner::Carry& carry,
                                               const char* data, std::size_t from, std::size_t size, bool final,
                                               std::uint64_t wanted, std::uint64_t& counted,
                                               std::size_t& end) noexcept {
    std::size_t p = from;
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
        std::uint64_t ends;
        if ((opening & ~opens_well) == 0) [[likely]] {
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
    carry.inside = inside;
    carry.after_terminator = after_terminator;
    carry.after_delimiter_or_quote = after_dq;
    carry.line_breaks = lines;
    counted = found;
    end = p;
    return done;
}

using Scan = bool (*)(const void* rules, RecordScanner::Carry& carry, const char* data, std::size_t from,
                      std::size_t size, bool final, std::uint64_t wanted, std::uint64_t& counted,
                      std::size_t& end) noexcept;

// scan_blocks of one instruction set for one rules type, its classifier inlined.
#define TAVO_CSV_SCANNER_KERNEL(NAME, TARGET, CLASSIFY, QUOTES)                                                        \
    template <class Rules>                                                                                             \
    [[gnu::flatten]] TARGET bool scan_##NAME(const void* rules, RecordScanner::Carry& carry, const char* data,         \
                                             std::size_t from, std::size_t size, bool final, std::uint64_t wanted,     \
                                             std::uint64_t& counted, std::size_t& end) noexcept {                      \
        const Rules r = *static_cast<const Rules*>(rules);                                                             \
        return scan_blocks(                                                                                            \
            r, [&r](const char* b) TARGET { return CLASSIFY(r, b); }, carry, data, from, size, final, wanted, counted, \
            end);                                                                                                      \
    }
TAVO_CSV_SIMD_VARIANTS(TAVO_CSV_SCANNER_KERNEL)
#undef TAVO_CSV_SCANNER_KERNEL

#define TAVO_CSV_SCANNER_ENTRY(NAME, TARGET, CLASSIFY, QUOTES) scan_##NAME<Rules>,
template <class Rules>
constexpr Scan kScans[] = {TAVO_CSV_SIMD_VARIANTS(TAVO_CSV_SCANNER_ENTRY)};
#undef TAVO_CSV_SCANNER_ENTRY

template <class Rules>
bool scan_with(const Rules& rules, RecordScanner::Carry& carry, const char* data, std::size_t from, std::size_t size,
               bool final, std::uint64_t wanted, std::uint64_t& counted, std::size_t& end) noexcept {
    return kScans<Rules>[static_cast<unsigned>(tavo::simd_level())](&rules, carry, data, from, size, final, wanted,
                                                                    counted, end);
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
    end = from;
    if (wanted == 0) return true;
    // (The scanner needs no NibbleTable: it marks no delimiters.)
    return with_rules<false>(dialect_, [&](const auto& rules) {
        return scan_with(rules, carry_, data, from, size, final, wanted, counted, end);
    });
}

}  // namespace tavo::csv
