#pragma once
// The block classifier: bitmaps of a dialect's structural bytes in 64 bytes of
// text, one function per instruction set (tavo::Simd), each written for any
// rules type of csv_rules.hpp. Bit i of each map stands for byte i of the block.
//
// Every map is computed from the block's bytes alone, so a caller that uses
// only some of them (the reader: delimiters and quotes, and separators in its
// plain loop; the record scanner: quotes, separators, CRs and LFs) gets only
// those computed once the function is inlined. The callers' kernels are
// compiled once per instruction set (TAVO_CSV_SIMD_VARIANTS) and chosen once,
// by tavo::simd_level().
//
// Where the structural bytes have distinct low nibbles (the default dialect,
// and any with a tab, semicolon or pipe separator), SSSE3 and wider mark them
// all with one byte shuffle and one compare per vector (NibbleTable); else
// they are compared one by one.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>

#include "src/csv/csv_rules.hpp"

namespace tavo::csv {

inline constexpr std::size_t kBlock = 64;

struct BlockClasses {
    std::uint64_t delimiters;  // separator, CR, LF
    std::uint64_t quotes;      // 0 without quoting
    std::uint64_t separators;
    std::uint64_t crs;
    std::uint64_t lfs;
};

namespace classify_detail {

inline std::uint64_t mask16(__m128i eq) noexcept {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(eq)));
}

[[gnu::always_inline]] __attribute__((target("avx2"))) inline std::uint64_t mask64(__m256i lo, __m256i hi) noexcept {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(lo))) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

}  // namespace classify_detail

template <class Rules>
[[gnu::always_inline]] inline BlockClasses classify_sse2(const Rules& rules, const char* src) noexcept {
    using classify_detail::mask16;
    const __m128i separator = _mm_set1_epi8(rules.separator());
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i quote = _mm_set1_epi8(rules.quote());
    BlockClasses k{0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i));
        const __m128i s = _mm_cmpeq_epi8(v, separator);
        const __m128i c = _mm_cmpeq_epi8(v, cr);
        const __m128i l = _mm_cmpeq_epi8(v, lf);
        k.delimiters |= mask16(_mm_or_si128(_mm_or_si128(s, c), l)) << (16 * i);
        if constexpr (Rules::kQuoting) k.quotes |= mask16(_mm_cmpeq_epi8(v, quote)) << (16 * i);
        k.separators |= mask16(s) << (16 * i);
        k.crs |= mask16(c) << (16 * i);
        k.lfs |= mask16(l) << (16 * i);
    }
    return k;
}

template <class Rules>
[[gnu::always_inline]] __attribute__((target("ssse3"))) inline BlockClasses classify_ssse3(const Rules& rules,
                                                                                           const char* src) noexcept {
    using classify_detail::mask16;
    if constexpr (!Rules::kShuffles) return classify_sse2(rules, src);
    const __m128i table = _mm_load_si128(reinterpret_cast<const __m128i*>(rules.nibble_table()));
    const __m128i separator = _mm_set1_epi8(rules.separator());
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i quote = _mm_set1_epi8(rules.quote());
    BlockClasses k{0, 0, 0, 0, 0};
    std::uint64_t marked = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i));
        marked |= mask16(_mm_cmpeq_epi8(_mm_shuffle_epi8(table, v), v)) << (16 * i);
        if constexpr (Rules::kQuoting) k.quotes |= mask16(_mm_cmpeq_epi8(v, quote)) << (16 * i);
        k.separators |= mask16(_mm_cmpeq_epi8(v, separator)) << (16 * i);
        k.crs |= mask16(_mm_cmpeq_epi8(v, cr)) << (16 * i);
        k.lfs |= mask16(_mm_cmpeq_epi8(v, lf)) << (16 * i);
    }
    k.delimiters = Rules::kQuoting ? marked & ~k.quotes : marked;
    return k;
}

template <class Rules>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline BlockClasses classify_avx2(const Rules& rules,
                                                                                         const char* src) noexcept {
    using classify_detail::mask64;
    const __m256i separator = _mm256_set1_epi8(rules.separator());
    const __m256i cr = _mm256_set1_epi8('\r');
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i quote = _mm256_set1_epi8(rules.quote());
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
    BlockClasses k{0, 0, 0, 0, 0};
    if constexpr (Rules::kQuoting) k.quotes = mask64(_mm256_cmpeq_epi8(lo, quote), _mm256_cmpeq_epi8(hi, quote));
    const std::uint64_t separators = mask64(_mm256_cmpeq_epi8(lo, separator), _mm256_cmpeq_epi8(hi, separator));
    k.separators = separators;
    k.crs = mask64(_mm256_cmpeq_epi8(lo, cr), _mm256_cmpeq_epi8(hi, cr));
    k.lfs = mask64(_mm256_cmpeq_epi8(lo, lf), _mm256_cmpeq_epi8(hi, lf));
    if constexpr (Rules::kShuffles) {
        const __m256i table =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(rules.nibble_table())));
        const std::uint64_t marked = mask64(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, lo), lo),
                                            _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, hi), hi));
        k.delimiters = Rules::kQuoting ? marked & ~k.quotes : marked;
    } else {
        k.delimiters = separators | k.crs | k.lfs;
    }
    return k;
}

// The quote bits alone, for the blocks inside a long quoted field.
template <class Rules>
[[gnu::always_inline]] inline std::uint64_t quotes_sse2(const Rules& rules, const char* src) noexcept {
    if constexpr (!Rules::kQuoting) return 0;
    const __m128i quote = _mm_set1_epi8(rules.quote());
    std::uint64_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i));
        bits |= classify_detail::mask16(_mm_cmpeq_epi8(v, quote)) << (16 * i);
    }
    return bits;
}

template <class Rules>
[[gnu::always_inline]] __attribute__((target("ssse3"))) inline std::uint64_t quotes_ssse3(const Rules& rules,
                                                                                          const char* src) noexcept {
    return quotes_sse2(rules, src);
}

template <class Rules>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline std::uint64_t quotes_avx2(const Rules& rules,
                                                                                        const char* src) noexcept {
    if constexpr (!Rules::kQuoting) return 0;
    const __m256i quote = _mm256_set1_epi8(rules.quote());
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
    return classify_detail::mask64(_mm256_cmpeq_epi8(lo, quote), _mm256_cmpeq_epi8(hi, quote));
}

// Copies the last `n` (< 64) bytes of a document into a zero-padded block:
// zero bytes are no structure in any dialect, so no bit points past the end.
inline const char* padded_block(const char* src, std::size_t n, char (&tail)[kBlock]) noexcept {
    std::memset(tail, 0, kBlock);
    std::memcpy(tail, src, n);
    return tail;
}

}  // namespace tavo::csv

// Stamps out the kernels of one instruction set: X(name, target attribute,
// classifier, quote classifier), once per member of tavo::Simd, in its order.
// A kernel is an always-inline template that takes its classifiers as
// callables; each variant is a function with the instruction set's target
// attribute that inlines the template with that set's classifiers.
#define TAVO_CSV_SIMD_VARIANTS(X)                                                                      \
    X(sse2, /* the baseline */, ::tavo::csv::classify_sse2, ::tavo::csv::quotes_sse2)                  \
    X(ssse3, __attribute__((target("ssse3"))), ::tavo::csv::classify_ssse3, ::tavo::csv::quotes_ssse3) \
    X(avx2, __attribute__((target("avx2,bmi"))), ::tavo::csv::classify_avx2, ::tavo::csv::quotes_avx2)
