#pragma once
// Strict UTF-8 validation, for the converter's input and for the reader (names,
// metadata strings and string columns).
//
// Valid means well-formed in the sense of the Unicode standard: no overlong forms
// (C0, C1, E0 80..9F, F0 80..8F), no surrogates (ED A0..BF), nothing above
// U+10FFFF (F4 90.., F5..FF), no stray continuation bytes and no sequence cut
// short by the end of the run.
//
// valid_prefix() is the one used in production: it skips ASCII 64 and 16 bytes at
// a time (one OR and one movemask per block) and runs the exact per-sequence
// decoder only on non-ASCII stretches. valid_prefix_scalar() is the plain byte
// loop it must agree with; the tests compare the two on generated inputs.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>
#include <immintrin.h>

namespace tavo::utf8 {

// Bytes of the well-formed sequence starting at p[0] (1 to 4), or 0 when the
// sequence starting there is invalid or truncated by `avail` (avail >= 1).
inline std::size_t sequence_length(const std::uint8_t* p, std::size_t avail) noexcept {
    const std::uint8_t b = p[0];
    if (b < 0x80) return 1;
    if (b < 0xC2) return 0;  // continuation byte, or overlong C0/C1 lead
    if (b < 0xE0) {
        return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
    }
    if (b < 0xF0) {
        if (avail < 2) return 0;
        const std::uint8_t lo = b == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F is overlong
        const std::uint8_t hi = b == 0xED ? 0x9F : 0xBF;  // ED A0..BF are surrogates
        if (p[1] < lo || p[1] > hi) return 0;
        return avail >= 3 && (p[2] & 0xC0) == 0x80 ? 3 : 0;
    }
    if (b < 0xF5) {
        if (avail < 2) return 0;
        const std::uint8_t lo = b == 0xF0 ? 0x90 : 0x80;  // F0 80..8F is overlong
        const std::uint8_t hi = b == 0xF4 ? 0x8F : 0xBF;  // F4 90.. is above U+10FFFF
        if (p[1] < lo || p[1] > hi) return 0;
        if (avail < 3 || (p[2] & 0xC0) != 0x80) return 0;
        return avail >= 4 && (p[3] & 0xC0) == 0x80 ? 4 : 0;
    }
    return 0;  // F5..FF never occur
}

// Reference: one sequence at a time.
inline std::size_t valid_prefix_scalar(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        const std::size_t len = sequence_length(p + i, n - i);
        if (len == 0) return i;
        i += len;
    }
    return n;
}

// Bit i set: byte i of the 16 has its high bit set.
inline unsigned high_bits16(const std::uint8_t* p) noexcept {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

inline std::size_t valid_prefix(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = 0;
    for (;;) {
        // ASCII runs: 64 bytes per step, then 16.
        while (n - i >= 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
            if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
            i += 64;
        }
        unsigned mask = 0;
        while (n - i >= 16) {
            mask = high_bits16(p + i);
            if (mask != 0) break;
            i += 16;
        }
        if (mask != 0) {
            i += static_cast<std::size_t>(__builtin_ctz(mask));
        } else {
            while (i < n && p[i] < 0x80) ++i;
            if (i == n) return n;
        }
        // p[i] is non-ASCII: decode sequences exactly until ASCII comes back.
        do {
            const std::size_t len = sequence_length(p + i, n - i);
            if (len == 0) return i;
            i += len;
        } while (i < n && p[i] >= 0x80);
        if (i == n) return n;
    }
}

// Whole-run check, 32 bytes at a time with AVX2 (call only where the processor
// has it): true when all n bytes are valid UTF-8. It says nothing about where a
// fault is; the caller asks valid_prefix for that. The method classifies each
// byte pair by three 16-entry lookups (high nibble of the previous byte, its low
// nibble, high nibble of the current byte) whose AND is non-zero exactly for the
// invalid two-byte combinations, and checks that the third and fourth bytes of
// three- and four-byte sequences are continuations.
namespace wide_detail {

constexpr std::uint8_t kTooShort = 1 << 0;   // lead byte not followed by a continuation
constexpr std::uint8_t kTooLong = 1 << 1;    // ASCII followed by a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;   // F4 90..BF, F5..FF
constexpr std::uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;  // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;  // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;   // two continuations in a row
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

// The lookup tables, each 16 entries repeated for the two 128-bit lanes.
struct Tables {
    std::uint8_t byte_1_high[32];
    std::uint8_t byte_1_low[32];
    std::uint8_t byte_2_high[32];
    std::uint8_t incomplete_max[32];
};

constexpr Tables make_tables() {
    Tables t{};
    const std::uint8_t b1h[16] = {
        kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
        kTwoConts, kTwoConts, kTwoConts, kTwoConts,
        kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
        kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
    constexpr std::uint8_t large = kCarry | kTooLarge | kTooLarge1000;
    const std::uint8_t b1l[16] = {
        kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
        kCarry | kTooLarge, large, large, large, large, large, large, large, large,
        large | kSurrogate, large, large};
    const std::uint8_t b2h[16] = {
        kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
        kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
        kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
        kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
        kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
        kTooShort, kTooShort, kTooShort, kTooShort};
    for (int i = 0; i < 32; ++i) {
        t.byte_1_high[i] = b1h[i % 16];
        t.byte_1_low[i] = b1l[i % 16];
        t.byte_2_high[i] = b2h[i % 16];
        t.incomplete_max[i] = 0xFF;
    }
    // The last three bytes of a block must not start a sequence that the next
    // block has to complete.
    t.incomplete_max[29] = 0xF0 - 1;
    t.incomplete_max[30] = 0xE0 - 1;
    t.incomplete_max[31] = 0xC0 - 1;
    return t;
}

inline constexpr Tables kTables = make_tables();

struct Avx2Checker {
    __m256i error;
    __m256i prev_input;
    __m256i prev_incomplete;

    __attribute__((target("avx2"))) static __m256i load(const std::uint8_t* table) noexcept {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table));
    }

    __attribute__((target("avx2"))) void check(__m256i input) noexcept {
        const __m256i low_nibble = _mm256_set1_epi8(0x0F);
        // prev_k: the input shifted right by k bytes, with the previous block's
        // last bytes shifted in.
        const __m256i carried = _mm256_permute2x128_si256(prev_input, input, 0x21);
        const __m256i prev1 = _mm256_alignr_epi8(input, carried, 16 - 1);
        const __m256i prev2 = _mm256_alignr_epi8(input, carried, 16 - 2);
        const __m256i prev3 = _mm256_alignr_epi8(input, carried, 16 - 3);
        const __m256i b1h = _mm256_shuffle_epi8(load(kTables.byte_1_high),
                                                _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble));
        const __m256i b1l = _mm256_shuffle_epi8(load(kTables.byte_1_low), _mm256_and_si256(prev1, low_nibble));
        const __m256i b2h = _mm256_shuffle_epi8(load(kTables.byte_2_high),
                                                _mm256_and_si256(_mm256_srli_epi16(input, 4), low_nibble));
        const __m256i special = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
        const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
        const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
        const __m256i must_be_continuation =
            _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
        error = _mm256_or_si256(error, _mm256_xor_si256(must_be_continuation, special));
#if defined(__GNUC__)
        // One vector's check done before the next one's begins: merged into
        // one tree of ORs, the four checks of a block would keep every
        // intermediate result live at once, more than the sixteen registers.
        __asm__("" : "+x"(error));
#endif
        prev_incomplete = _mm256_subs_epu8(input, load(kTables.incomplete_max));
        prev_input = input;
    }
};

}  // namespace wide_detail

__attribute__((target("avx2"))) inline bool is_valid_avx2(const std::uint8_t* p, std::size_t n) noexcept {
    wide_detail::Avx2Checker checker{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    std::size_t i = 0;
    // 128 bytes at a time while they are ASCII (one OR-reduction, one test);
    // a block with any high bit goes through the full check, all four vectors
    // of it: in text that mixes scripts, a test per vector would be a branch
    // the processor cannot predict.
    for (; i + 128 <= n; i += 128) {
        // The check is the first to read the converter's input: the two lines
        // 1 KiB ahead are asked for while these are checked. (A request past
        // the run's end is harmless; its address is made as a number.)
        const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(p + i) + 1024;
        __builtin_prefetch(reinterpret_cast<const void*>(ahead));
        __builtin_prefetch(reinterpret_cast<const void*>(ahead + 64));
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96));
        const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
        if (_mm256_movemask_epi8(any) == 0) {
            checker.error = _mm256_or_si256(checker.error, checker.prev_incomplete);
            checker.prev_incomplete = _mm256_setzero_si256();
            checker.prev_input = d;
            continue;
        }
        checker.check(a);
        checker.check(b);
        checker.check(c);
        checker.check(d);
    }
    for (; i + 32 <= n; i += 32) {
        checker.check(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    }
    if (i < n) {
        alignas(32) std::uint8_t tail[32] = {};
        std::memcpy(tail, p + i, n - i);
        checker.check(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
    }
    // The run must not end inside a sequence.
    const __m256i error = _mm256_or_si256(checker.error, checker.prev_incomplete);
    return _mm256_testz_si256(error, error) != 0;
}

inline bool is_valid_avx2(const char* p, std::size_t n) noexcept {
    return is_valid_avx2(reinterpret_cast<const std::uint8_t*>(p), n);
}

inline std::size_t valid_prefix(const char* p, std::size_t n) noexcept {
    return valid_prefix(reinterpret_cast<const std::uint8_t*>(p), n);
}
inline std::size_t valid_prefix_scalar(const char* p, std::size_t n) noexcept {
    return valid_prefix_scalar(reinterpret_cast<const std::uint8_t*>(p), n);
}

}  // namespace tavo::utf8

namespace tavo {

// Length of the longest valid UTF-8 prefix of [data, data + size): size when the
// whole range is valid, else the start of the first ill-formed sequence, which is
// the position the interpreter's UTF-8 decoder reports as the error's start.
std::size_t valid_utf8_prefix(const std::uint8_t* data, std::size_t size) noexcept;

// Whether all of [data, data + size) is valid UTF-8: 32 bytes at a time where
// the processor has AVX2, else as valid_utf8_prefix(data, size) == size.
bool is_valid_utf8(const std::uint8_t* data, std::size_t size) noexcept;

}  // namespace tavo
