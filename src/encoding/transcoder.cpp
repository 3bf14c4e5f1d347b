// Transcoding to UTF-8: the single-byte code pages, lossy UTF-8 and UTF-16.
#include "src/encoding/transcoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>

#include <emmintrin.h>
#include <immintrin.h>

#include "tavo/common/cpu_features.hpp"
#include "tavo/common/utf8_check.hpp"

namespace tavo::encoding {

namespace {

const bool kHaveAvx2 = cpu_has_avx2();

// ---------------------------------------------------------------------------
// Latin-1 and Windows-1252: a table of the UTF-8 form of every byte, packed as
// its bytes in order from the lowest (at most three) and their count in the top
// byte.

// Windows-1252's code points for 0x80..0x9F; the unassigned five are their own.
constexpr char32_t kCp1252C1[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
};

constexpr std::uint32_t packed_utf8(char32_t cp) {
    if (cp < 0x80) return (1u << 24) | cp;
    if (cp < 0x800) return (2u << 24) | (0xC0 | (cp >> 6)) | ((0x80 | (cp & 0x3F)) << 8);
    return (3u << 24) | (0xE0 | (cp >> 12)) | ((0x80 | ((cp >> 6) & 0x3F)) << 8) | ((0x80 | (cp & 0x3F)) << 16);
}

constexpr std::array<std::uint32_t, 256> make_byte_table(bool cp1252) {
    std::array<std::uint32_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        const char32_t cp = cp1252 && b >= 0x80 && b < 0xA0 ? kCp1252C1[b - 0x80] : b;
        t[b] = packed_utf8(cp);
    }
    return t;
}

constexpr std::array<std::uint32_t, 256> kLatin1Table = make_byte_table(false);
constexpr std::array<std::uint32_t, 256> kCp1252Table = make_byte_table(true);

// Writes the packed form; the caller has checked the room.
inline std::size_t put_packed(std::uint8_t* out, std::uint32_t packed) noexcept {
    const std::size_t len = packed >> 24;
    out[0] = static_cast<std::uint8_t>(packed);
    if (len > 1) out[1] = static_cast<std::uint8_t>(packed >> 8);
    if (len > 2) out[2] = static_cast<std::uint8_t>(packed >> 16);
    return len;
}

// Writes the packed form as four bytes, of which the first (packed >> 24)
// count: no branch on the length. Needs 4 bytes of room.
inline std::size_t put_packed4(std::uint8_t* out, std::uint32_t packed) noexcept {
    static_assert(std::endian::native == std::endian::little);
    std::memcpy(out, &packed, 4);
    return packed >> 24;
}

// Every byte of [in, in + n) through the table while the room lasts. Returns the
// bytes consumed; `o` advances by the bytes written.
inline std::size_t table_bytes(const std::array<std::uint32_t, 256>& table, const std::uint8_t* in, std::size_t n,
                               std::uint8_t* out, std::size_t room, std::size_t& o) noexcept {
    std::size_t i = 0;
    for (; i < n; ++i) {
        const std::uint32_t packed = table[in[i]];
        if (room - o < (packed >> 24)) break;
        o += put_packed(out + o, packed);
    }
    return i;
}

// The shuffles that expand 8 bytes, laid out as interleaved (lead, continuation)
// pairs, into their UTF-8 form: for byte j, the lead alone when bit j of the
// mask is clear (ASCII), else the lead and its continuation.
struct ExpandShuffles {
    alignas(16) std::uint8_t index[256][16];
};

constexpr ExpandShuffles make_expand_shuffles() {
    ExpandShuffles s{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned k = 0;
        for (unsigned j = 0; j < 8; ++j) {
            s.index[mask][k++] = static_cast<std::uint8_t>(2 * j);
            if (mask & (1u << j)) s.index[mask][k++] = static_cast<std::uint8_t>(2 * j + 1);
        }
        while (k < 16) s.index[mask][k++] = 0x80;  // zero
    }
    return s;
}

constexpr ExpandShuffles kExpandShuffles = make_expand_shuffles();

// Expands the 8 bytes whose (lead, continuation) pairs are `pairs` and whose
// non-ASCII bytes are the bits of `mask`; writes 16 bytes, of which the first
// 8 + popcount(mask) count.
__attribute__((target("avx2"))) inline std::size_t expand8(__m128i pairs, unsigned mask, std::uint8_t* out) noexcept {
    const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(kExpandShuffles.index[mask]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(pairs, shuffle));
    return 8 + static_cast<std::size_t>(std::popcount(mask));
}

// The vector loop of the single-byte encodings: 32 input bytes a step while at
// least 96 bytes of room are left (the most 32 bytes can become, and more than
// the 16-byte stores reach). A 16-byte half with a non-ASCII byte is expanded
// by shuffles for Latin-1 (each such byte is C2 or C3 and 0x80 | (b & 0x3F));
// for Windows-1252, whose 0x80..0x9F take three bytes, it goes through the
// table, which measured faster than shuffling with a branch around those.
template <bool kCp1252>
__attribute__((target("avx2"))) std::size_t single_byte_avx2(const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                                                             std::size_t room, std::size_t& o_ref) noexcept {
    std::size_t i = 0;
    std::size_t o = o_ref;
    const __m128i low6 = _mm_set1_epi8(0x3F);
    const __m128i high = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i lead_bits = _mm_set1_epi8(static_cast<char>(0xC0));
    while (n - i >= 32 && room - o >= 96) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const unsigned mask32 = static_cast<unsigned>(_mm256_movemask_epi8(v));
        if (mask32 == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), v);
            i += 32;
            o += 32;
            continue;
        }
        for (int half = 0; half < 2; ++half) {
            const std::uint8_t* p = in + i + 16 * half;
            const unsigned mask16 = (mask32 >> (16 * half)) & 0xFFFF;
            const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            if (mask16 == 0) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), h);
                o += 16;
                continue;
            }
            if constexpr (kCp1252) {
                // Through the table: measured faster than the shuffle with a
                // branch for the groups that hold any of 0x80..0x9F.
                for (int j = 0; j < 16; ++j) o += put_packed4(out + o, kCp1252Table[p[j]]);
                continue;
            }
            // Lead: C2 or C3 for a non-ASCII byte (its top two bits), the byte
            // itself for ASCII; continuation: 10 and the low six bits.
            const __m128i lead = _mm_blendv_epi8(
                h, _mm_or_si128(lead_bits, _mm_and_si128(_mm_srli_epi16(h, 6), _mm_set1_epi8(0x03))), h);
            const __m128i cont = _mm_or_si128(high, _mm_and_si128(h, low6));
            const __m128i pairs_lo = _mm_unpacklo_epi8(lead, cont);
            const __m128i pairs_hi = _mm_unpackhi_epi8(lead, cont);
            o += expand8(pairs_lo, mask16 & 0xFF, out + o);
            o += expand8(pairs_hi, mask16 >> 8, out + o);
        }
        i += 32;
    }
    o_ref = o;
    return i;
}

// The baseline loop: ASCII 16 bytes at a time, other bytes through the table.
std::size_t single_byte_sse2(const std::array<std::uint32_t, 256>& table, const std::uint8_t* in, std::size_t n,
                             std::uint8_t* out, std::size_t room, std::size_t& o_ref) noexcept {
    std::size_t i = 0;
    std::size_t o = o_ref;
    while (n - i >= 16 && room - o >= 48) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        if (_mm_movemask_epi8(v) == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), v);
            o += 16;
        } else {
            for (int j = 0; j < 16; ++j) o += put_packed4(out + o, table[in[i + j]]);
        }
        i += 16;
    }
    o_ref = o;
    return i;
}

// ---------------------------------------------------------------------------
// UTF-8

enum class SequenceKind : std::uint8_t { Complete, Invalid, Cut };

struct Sequence {
    SequenceKind kind;
    std::uint8_t length;  // Complete: the sequence; Invalid: its maximal subpart
};

// The sequence at p[0], `avail` >= 1 bytes available. Cut: the available bytes
// are all a proper prefix of a well-formed sequence.
inline Sequence utf8_sequence(const std::uint8_t* p, std::size_t avail) noexcept {
    const std::uint8_t b = p[0];
    if (b < 0x80) return {SequenceKind::Complete, 1};
    if (b < 0xC2 || b > 0xF4) return {SequenceKind::Invalid, 1};
    const unsigned need = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    std::uint8_t lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
    std::uint8_t hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
    for (unsigned k = 1; k < need; ++k) {
        if (k >= avail) return {SequenceKind::Cut, static_cast<std::uint8_t>(k)};
        if (p[k] < lo || p[k] > hi) return {SequenceKind::Invalid, static_cast<std::uint8_t>(k)};
        lo = 0x80;
        hi = 0xBF;
    }
    return {SequenceKind::Complete, static_cast<std::uint8_t>(need)};
}

constexpr std::uint8_t kReplacement[3] = {0xEF, 0xBF, 0xBD};

// Length of the well-formed prefix of [p, p + n): checked 4 KiB at a time by the
// whole-run check (AVX2), each block ending where a sequence begins; the first
// block that fails, and the rest after the blocks, by the exact decoder.
std::size_t well_formed_prefix(const std::uint8_t* p, std::size_t n, bool avx2) noexcept {
    constexpr std::size_t kBlock = 4096;
    std::size_t i = 0;
    if (avx2) {
        while (n - i > kBlock) {
            std::size_t end = i + kBlock;
            for (int back = 0; back < 3 && (p[end] & 0xC0) == 0x80; ++back) --end;
            if (!utf8::is_valid_avx2(p + i, end - i)) return i + valid_utf8_prefix(p + i, end - i);
            i = end;
        }
    }
    return i + valid_utf8_prefix(p + i, n - i);
}

// ---------------------------------------------------------------------------
// UTF-16

struct Unit16 {
    SequenceKind kind;
    std::uint8_t length;  // Complete: 2 or 4 bytes
    std::uint16_t unit;   // Invalid: the unpaired surrogate
    char32_t cp;          // Complete
};

inline std::uint16_t load16(const std::uint8_t* p, bool big_endian) noexcept {
    return big_endian ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

inline Unit16 utf16_unit(const std::uint8_t* p, std::size_t avail, bool big_endian) noexcept {
    if (avail < 2) return {SequenceKind::Cut, 0, 0, 0};
    const std::uint16_t u = load16(p, big_endian);
    if (u < 0xD800 || u > 0xDFFF) return {SequenceKind::Complete, 2, 0, u};
    if (u >= 0xDC00) return {SequenceKind::Invalid, 2, u, 0};
    if (avail < 4) return {SequenceKind::Cut, 0, 0, 0};
    const std::uint16_t low = load16(p + 2, big_endian);
    if (low < 0xDC00 || low > 0xDFFF) return {SequenceKind::Invalid, 2, u, 0};
    return {SequenceKind::Complete, 4, 0, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (low - 0xDC00)};
}

inline std::size_t utf8_length(char32_t cp) noexcept { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

inline void put_code_point(std::uint8_t* out, char32_t cp) noexcept {
    if (cp < 0x80) {
        out[0] = static_cast<std::uint8_t>(cp);
    } else if (cp < 0x800) {
        out[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
        out[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
        out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    } else {
        out[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
        out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    }
}

// ASCII code units, 16 (32 bytes) a step: the bytes of the units, swapped to
// little-endian order, must all be below 0x80 with a zero partner, and pack to
// their low bytes. Returns the input bytes taken; writes half as many.
std::size_t utf16_ascii(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t room,
                        bool big_endian) noexcept {
    std::size_t i = 0;
    const __m128i non_ascii = _mm_set1_epi16(static_cast<short>(0xFF80));
    while (n - i >= 32 && room - i / 2 >= 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16));
        if (big_endian) {
            a = _mm_or_si128(_mm_slli_epi16(a, 8), _mm_srli_epi16(a, 8));
            b = _mm_or_si128(_mm_slli_epi16(b, 8), _mm_srli_epi16(b, 8));
        }
        const __m128i bad = _mm_and_si128(_mm_or_si128(a, b), non_ascii);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xFFFF) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i / 2), _mm_packus_epi16(a, b));
        i += 32;
    }
    return i;
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<Encoding> encoding_named(std::string_view name) noexcept {
    if (name == "utf8") return Encoding::Utf8;
    if (name == "utf8-lossy") return Encoding::Utf8Lossy;
    if (name == "latin-1") return Encoding::Latin1;
    if (name == "cp1252") return Encoding::Cp1252;
    if (name == "utf-16") return Encoding::Utf16;
    return std::nullopt;
}

std::string_view encoding_name(Encoding encoding) noexcept {
    switch (encoding) {
        case Encoding::Utf8: return "utf8";
        case Encoding::Utf8Lossy: return "utf8-lossy";
        case Encoding::Latin1: return "latin-1";
        case Encoding::Cp1252: return "cp1252";
        case Encoding::Utf16: return "utf-16";
    }
    return "?";
}

std::string TranscodeError::message() const {
    std::string text = "invalid UTF-16 at byte " + std::to_string(byte) + ": ";
    if (kind == Kind::OddByteCount) return text + "odd number of bytes";
    static constexpr char kHex[] = "0123456789ABCDEF";
    text += "unpaired surrogate 0x";
    for (int shift = 12; shift >= 0; shift -= 4) text += kHex[(unit >> shift) & 0xF];
    return text;
}

Transcoder::Transcoder(Encoding encoding, bool baseline_only) noexcept
    : encoding_(encoding), avx2_(kHaveAvx2 && !baseline_only) {}

TranscodeStep Transcoder::fail(TranscodeError error) noexcept {
    failed_ = true;
    error_ = error;
    return {0, 0, true};
}

TranscodeStep Transcoder::transcode(const char* in, std::size_t n, char* out, std::size_t room) noexcept {
    if (failed_) return {0, 0, true};
    const auto* src = reinterpret_cast<const std::uint8_t*>(in);
    auto* dst = reinterpret_cast<std::uint8_t*>(out);
    TranscodeStep step;
    switch (encoding_) {
        case Encoding::Utf8: {
            const std::size_t k = std::min(n, room);
            if (k > 0) std::memcpy(dst, src, k);
            total_in_ += k;
            step = {k, k, false};
            break;
        }
        case Encoding::Latin1:
        case Encoding::Cp1252: step = single_byte(src, n, dst, room); break;
        case Encoding::Utf8Lossy: step = utf8_lossy(src, n, dst, room); break;
        case Encoding::Utf16: step = utf16(src, n, dst, room); break;
    }
    return step;
}

TranscodeStep Transcoder::single_byte(const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                                      std::size_t room) noexcept {
    const bool cp1252 = encoding_ == Encoding::Cp1252;
    const auto& table = cp1252 ? kCp1252Table : kLatin1Table;
    std::size_t o = 0;
    std::size_t i = 0;
    if (avx2_) {
        i = cp1252 ? single_byte_avx2<true>(in, n, out, room, o) : single_byte_avx2<false>(in, n, out, room, o);
    } else {
        i = single_byte_sse2(table, in, n, out, room, o);
    }
    i += table_bytes(table, in + i, n - i, out, room, o);
    total_in_ += i;
    return {i, o, false};
}

TranscodeStep Transcoder::utf8_lossy(const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                                     std::size_t room) noexcept {
    std::size_t i = 0;
    std::size_t o = 0;
    // First the sequence the last window cut: completed from this one, or
    // replaced as far as it went when this one does not continue it.
    if (held_len_ > 0) {
        std::uint8_t joined[4];
        std::memcpy(joined, held_, held_len_);
        const std::size_t taken = std::min<std::size_t>(n, 4 - held_len_);
        if (taken > 0) std::memcpy(joined + held_len_, in, taken);
        const Sequence s = utf8_sequence(joined, held_len_ + taken);
        if (s.kind == SequenceKind::Cut) {
            std::memcpy(held_ + held_len_, in, taken);  // n == taken here
            held_len_ = static_cast<std::uint8_t>(held_len_ + taken);
            total_in_ += n;
            return {n, 0, false};
        }
        const std::size_t written = s.kind == SequenceKind::Complete ? s.length : 3;
        if (room < written) return {0, 0, false};
        if (s.kind == SequenceKind::Complete) {
            std::memcpy(out, joined, s.length);
        } else {
            std::memcpy(out, kReplacement, 3);
        }
        o = written;
        i = s.length - held_len_;  // an invalid continuation is not taken
        held_len_ = 0;
    }
    while (i < n) {
        const std::size_t run = well_formed_prefix(in + i, std::min(n - i, room - o), avx2_);
        if (run > 0) {
            std::memcpy(out + o, in + i, run);
            i += run;
            o += run;
            if (i == n) break;
        }
        const Sequence s = utf8_sequence(in + i, n - i);
        if (s.kind == SequenceKind::Cut) {
            held_len_ = static_cast<std::uint8_t>(n - i);
            std::memcpy(held_, in + i, n - i);
            i = n;
            break;
        }
        if (s.kind == SequenceKind::Complete) {
            // Well-formed, but past the room the run was limited to.
            if (room - o < s.length) break;
            std::memcpy(out + o, in + i, s.length);
            o += s.length;
        } else {
            if (room - o < 3) break;
            std::memcpy(out + o, kReplacement, 3);
            o += 3;
        }
        i += s.length;
    }
    total_in_ += i;
    return {i, o, false};
}

TranscodeStep Transcoder::utf16(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t room) noexcept {
    std::size_t i = 0;
    std::size_t o = 0;
    if (order_pending_) {
        // The first two bytes decide the byte order; a mark is consumed.
        if (held_len_ + n < 2) {
            if (n > 0) held_[held_len_++] = in[0];
            total_in_ += n;
            return {n, 0, false};
        }
        const std::uint8_t b0 = held_len_ > 0 ? held_[0] : in[0];
        const std::uint8_t b1 = held_len_ > 0 ? in[0] : in[1];
        order_pending_ = false;
        if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) {
            big_endian_ = b0 == 0xFE;
            i = 2 - held_len_;
            held_len_ = 0;
        }
    }
    if (held_len_ > 0) {
        std::uint8_t joined[4];
        std::memcpy(joined, held_, held_len_);
        const std::size_t taken = std::min(n - i, std::size_t{4} - held_len_);
        if (taken > 0) std::memcpy(joined + held_len_, in + i, taken);
        const Unit16 u = utf16_unit(joined, held_len_ + taken, big_endian_);
        if (u.kind == SequenceKind::Cut) {
            std::memcpy(held_ + held_len_, in + i, taken);  // the rest of the window
            held_len_ = static_cast<std::uint8_t>(held_len_ + taken);
            total_in_ += n;
            return {n, 0, false};
        }
        if (u.kind == SequenceKind::Invalid) {
            return fail({TranscodeError::Kind::UnpairedSurrogate, total_in_ - held_len_, u.unit});
        }
        const std::size_t written = utf8_length(u.cp);
        if (room < written) {
            total_in_ += i;
            return {i, 0, false};
        }
        put_code_point(out, u.cp);
        o = written;
        i += u.length - held_len_;
        held_len_ = 0;
    }
    while (i < n) {
        const std::size_t ascii = utf16_ascii(in + i, n - i, out + o, room - o, big_endian_);
        i += ascii;
        o += ascii / 2;
        // Then unit by unit up to the next run of 16 ASCII units.
        const std::size_t stop = std::min(n, i + 32);
        while (i < stop) {
            const Unit16 u = utf16_unit(in + i, n - i, big_endian_);
            if (u.kind == SequenceKind::Cut) {
                held_len_ = static_cast<std::uint8_t>(n - i);
                std::memcpy(held_, in + i, n - i);
                i = n;
                break;
            }
            if (u.kind == SequenceKind::Invalid) {
                return fail({TranscodeError::Kind::UnpairedSurrogate, total_in_ + i, u.unit});
            }
            const std::size_t written = utf8_length(u.cp);
            if (room - o < written) {
                total_in_ += i;
                return {i, o, false};
            }
            put_code_point(out + o, u.cp);
            o += written;
            i += u.length;
        }
    }
    total_in_ += i;
    return {i, o, false};
}

TranscodeStep Transcoder::finish(char* out, std::size_t room) noexcept {
    assert(room >= kMaxFinishOutput);
    (void)room;
    if (failed_) return {0, 0, true};
    if (held_len_ == 0) return {};
    const std::uint64_t at = total_in_ - held_len_;
    if (encoding_ == Encoding::Utf16) {
        // A lone byte is half a unit; two or three are a high surrogate whose
        // low one never came.
        TranscodeError error{TranscodeError::Kind::OddByteCount, at, 0};
        if (held_len_ >= 2) {
            error = {TranscodeError::Kind::UnpairedSurrogate, at, load16(held_, big_endian_)};
        }
        return fail(error);
    }
    held_len_ = 0;
    std::memcpy(out, kReplacement, 3);
    return {0, 3, false};
}

TranscodedText transcode_whole(Encoding encoding, std::string_view input, bool baseline_only) {
    std::string text(Transcoder::max_output(encoding, input.size()) + Transcoder::kMaxFinishOutput, '\0');
    Transcoder transcoder(encoding, baseline_only);
    const TranscodeStep step = transcoder.transcode(input.data(), input.size(), text.data(), text.size());
    if (step.failed) return {{}, transcoder.error()};
    assert(step.consumed == input.size());
    const TranscodeStep tail = transcoder.finish(text.data() + step.produced, text.size() - step.produced);
    if (tail.failed) return {{}, transcoder.error()};
    text.resize(step.produced + tail.produced);
    return {std::move(text), std::nullopt};
}

}  // namespace tavo::encoding
