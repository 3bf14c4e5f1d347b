// RecordScanner: where records end in a CSV document that arrives piece by piece.
#include "src/csv/record_scanner.hpp"

#include <cstring>

#include <emmintrin.h>
#include <immintrin.h>

#include "tavo/common/cpu_features.hpp"

namespace tavo::csv {

namespace {

constexpr std::size_t kBlock = 64;

bool wide_record_scan = tavo::cpu_has_avx2();

struct Classes {
    std::uint64_t quotes;
    std::uint64_t commas;
    std::uint64_t crs;
    std::uint64_t lfs;
};

inline std::uint64_t mask16(__m128i eq) noexcept {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(eq)));
}

[[gnu::always_inline]] inline Classes classify_sse2(const char* src) noexcept {
    Classes k{0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i));
        k.quotes |= mask16(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))) << (16 * i);
        k.commas |= mask16(_mm_cmpeq_epi8(v, _mm_set1_epi8(','))) << (16 * i);
        k.crs |= mask16(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))) << (16 * i);
        k.lfs |= mask16(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))) << (16 * i);
    }
    return k;
}

[[gnu::always_inline]] __attribute__((target("avx2"))) inline std::uint64_t bits_avx2(__m256i lo, __m256i hi,
                                                                                   char c) noexcept {
    const __m256i b = _mm256_set1_epi8(c);
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, b)))) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, b))))
               << 32;
}

[[gnu::always_inline]] __attribute__((target("avx2"))) inline Classes classify_avx2(const char* src) noexcept {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
    return Classes{bits_avx2(lo, hi, '"'), bits_avx2(lo, hi, ','), bits_avx2(lo, hi, '\r'), bits_avx2(lo, hi, '\n')};
}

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

// The dialect's state machine, for blocks where quote parity does not tell it.
// A closing quote and a doubled quote's first half leave the same state as a
// comma (both are followed alike by every byte), and the text after a closing
// quote behaves as an unquoted field does.
enum class State : std::uint8_t {
    LineStart,   // after a terminator, or at the document's start
    FieldStart,  // after a comma or a quote that may close a quoted field
    InField,     // in unquoted text
    Quoted,      // inside a quoted section
};

// Record ends of `n` bytes of `block` from `state`, as a bit per terminator
// that ends a record; updates `state`.
std::uint64_t exact_ends(const char* block, std::size_t n, State& state) noexcept {
    std::uint64_t ends = 0;
    State s = state;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = block[i];
        const bool terminator = c == '\n' || c == '\r';
        switch (s) {
            case State::Quoted:
                if (c == '"') s = State::FieldStart;
                break;
            case State::LineStart:
            case State::FieldStart:
                if (c == '"') {
                    s = State::Quoted;
                } else if (c == ',') {
                    s = State::FieldStart;
                } else if (terminator) {
                    if (s == State::FieldStart) ends |= std::uint64_t{1} << i;
                    s = State::LineStart;
                } else {
                    s = State::InField;
                }
                break;
            case State::InField:
                if (c == ',') {
                    s = State::FieldStart;
                } else if (terminator) {
                    ends |= std::uint64_t{1} << i;
                    s = State::LineStart;
                }
                break;
        }
    }
    state = s;
    return ends;
}

// The position of the k-th (from 0) set bit of m.
inline unsigned select_bit(std::uint64_t m, std::uint64_t k) noexcept {
    for (; k > 0; --k) m &= m - 1;
    return static_cast<unsigned>(__builtin_ctzll(m));
}

}  // namespace

bool use_baseline_record_scan(bool baseline) noexcept {
    wide_record_scan = !baseline && tavo::cpu_has_avx2();
    return wide_record_scan;
}

namespace {

template <class Classify>
[[gnu::always_inline]] inline bool scan_blocks(Classify classify, RecordScanner::Carry& carry, const char* data,
                                               std::size_t from,
                                               std::size_t size, bool final, std::uint64_t wanted,
                                               std::uint64_t& counted, std::size_t& end) noexcept {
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
        const char* block = data + p;
        if (n < kBlock) {
            std::memset(tail, 0, kBlock);
            std::memcpy(tail, block, n);
            block = tail;
        }
        const Classes k = classify(block);
        const std::uint64_t terminators = k.crs | k.lfs;
        const std::uint64_t in_quotes = prefix_xor(k.quotes) ^ (inside ? ~std::uint64_t{0} : 0);
        const std::uint64_t opening = k.quotes & in_quotes;
        const std::uint64_t delimiter_or_quote = k.commas | terminators | k.quotes;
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
            State state = inside             ? State::Quoted
                          : after_terminator ? State::LineStart
                          : after_dq         ? State::FieldStart
                                             : State::InField;
            ends = exact_ends(block, n, state);
            inside = state == State::Quoted;
            after_terminator = state == State::LineStart;
            after_dq = state != State::InField;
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

bool scan_sse2(RecordScanner::Carry& carry, const char* data, std::size_t from, std::size_t size, bool final,
               std::uint64_t wanted, std::uint64_t& counted, std::size_t& end) noexcept {
    return scan_blocks([](const char* b) { return classify_sse2(b); }, carry, data, from, size, final, wanted,
                       counted, end);
}

[[gnu::flatten]] __attribute__((target("avx2"))) bool scan_avx2(RecordScanner::Carry& carry, const char* data, std::size_t from,
                                               std::size_t size, bool final, std::uint64_t wanted,
                                               std::uint64_t& counted, std::size_t& end) noexcept {
    return scan_blocks([](const char* b) __attribute__((target("avx2"))) { return classify_avx2(b); }, carry, data,
                       from, size, final, wanted, counted, end);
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
    return wide_record_scan ? scan_avx2(carry_, data, from, size, final, wanted, counted, end)
                            : scan_sse2(carry_, data, from, size, final, wanted, counted, end);
}

}  // namespace tavo::csv
