// Values and value arrays read back from their byte forms.
#include "tavo/reader/value_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "tavo/common/utf8_check.hpp"

namespace tavo {

namespace {

// Bit reversal of a byte: the file packs the first flag into the most
// significant bit, the decoded form into the least significant.
constexpr std::array<std::uint8_t, 256> make_reversed() {
    // Built at compile time: bit b of the index becomes bit 7 - b of the entry. Index 0x06 has
    // bits 1 and 2 set, which give 0x40 and 0x20, so its entry is 0x60.
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        std::uint8_t r = 0;
        for (int b = 0; b < 8; ++b)
            if (i & (1 << b)) r |= static_cast<std::uint8_t>(0x80 >> b);
        t[static_cast<std::size_t>(i)] = r;
    }
    return t;
}
constexpr auto kReversed = make_reversed();

// Each length byte carries 7 bits, so the limits are 2^7, 2^14, 2^21 and 2^28: a length of 127
// takes one byte, 300 takes two. bad_text steps over lengths with this instead of parsing them
// again, which works because long_length refuses any length written with more bytes than it needs.
std::size_t packed_int_size(std::uint32_t n) noexcept {
    return n < 0x80 ? 1 : n < 0x4000 ? 2 : n < 0x200000 ? 3 : n < 0x10000000 ? 4 : 5;
}

std::string label(std::string_view what, std::string_view suffix) {
    std::string out(what);
    out += suffix;
    return out;
}

// Eight bytes of 00/01 to eight bits, the first byte in the lowest bit.
inline std::uint8_t pack8(const std::uint8_t* p) noexcept {
    // With the first byte loaded as the lowest, the multiplication moves the flag of byte i to bit
    // 56 + i, and the shift keeps just that top byte: 01 00 01 00 00 00 00 00 gives 0x05. No two
    // partial products share a bit, so nothing carries, but only while each byte is 00 or 01.
    // Callers must have run first_non_bool before.
    std::uint64_t x{};
    std::memcpy(&x, p, 8);
    return static_cast<std::uint8_t>((x * 0x0102040810204080ULL) >> 56);
}

// Offset of the first byte of [p, p + n) that is neither 00 nor 01, or n.
std::size_t first_non_bool(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x{};
        std::memcpy(&x, p + i, 8);
        // The mask drops the lowest bit of each byte, so anything left means a value above 1
        // somewhere in these eight. The break leaves i at the start of the block, and the byte
        // loop below then finds the exact offset.
        if (x & 0xFEFEFEFEFEFEFEFEULL) break;
    }
    for (; i < n; ++i)
        if (p[i] > 1) return i;
    return n;
}

void pack_bools(const std::uint8_t* bytes, std::size_t n, std::uint8_t* bits) noexcept {
    // Needs (n + 7) / 8 writable bytes at bits, and input bytes of 00 or 01 only. With n = 10,
    // pack8 fills the first byte, and the last two flags go to bits 0 and 1 of the second, whose
    // upper six bits stay zero.
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) bits[i / 8] = pack8(bytes + i);
    if (i < n) {
        std::uint8_t last = 0;
        for (std::size_t k = 0; i + k < n; ++k) last |= static_cast<std::uint8_t>(bytes[i + k] << k);
        bits[i / 8] = last;
    }
}

// Reads or passes over one array at the cursor. Each method returns false once something fails,
// and the cursor and the output may then be partly advanced or filled, so a caller must not use
// the output after a false. The name and the options are held by reference and must outlive the
// reader.
class ArrayReader {
public:
    ArrayReader(ByteCursor& cursor, std::string_view what, const ReadOptions& options, BufferArena* arena)
        : c_(cursor), what_(what), options_(options), arena_(arena) {}

    bool value_array(DecodedArray* out) {
        if (!header(&out->encoding, &out->type)) return false;
        const ValueType vt = out->type;
        if (out->encoding == ArrayEncoding::Plain) {
            std::uint32_t count{};
            if (!c_.i32(Label{what_, " element count"}, &count)) return false;
            out->count = count;
            return elements(vt, count, out);
        }
        if (out->encoding == ArrayEncoding::BitArray) {
            std::uint32_t count{};
            if (!c_.i32(Label{what_, " bit count"}, &count)) return false;
            out->count = count;
            return bits(count, out);
        }
        // header lets only the encoding bytes 1 to 3 through, so what is neither Plain nor
        // BitArray is taken as run-length without another test.
        return run_length(vt, out);
    }

    // The same header and counts as value_array, and the bytes they cover
    // passed over unread.
    bool skip_array(SkippedArray* out) {
        if (!header(&out->encoding, &out->type)) return false;
        const ValueType vt = out->type;
        if (out->encoding == ArrayEncoding::Plain) {
            if (!c_.i32(Label{what_, " element count"}, &out->count)) return false;
            return skip_elements(vt, out->count);
        }
        if (out->encoding == ArrayEncoding::BitArray) {
            if (!c_.i32(Label{what_, " bit count"}, &out->count)) return false;
            std::size_t start{};
            // The count is widened before 7 is added, so the rounding up is not done in 32 bits.
            // Nine flags take two bytes.
            if (!c_.take((std::size_t{out->count} + 7) / 8, Label{what_}, &start)) return false;
            // Points into the cursor's own data, so it is usable only as long as that data is. The
            // bits keep the file's order, unlike those that bits() hands out.
            out->bits = c_.data() + start;
            return true;
        }
        // Order in the file: total element count, number of run bytes, the run bytes, number of
        // values, the values. The total is passed on as stated here; only run_length compares it
        // with the sum of the runs.
        std::uint32_t nruns{}, nvalues{};
        if (!c_.i32(Label{what_, " run-length total count"}, &out->count)) return false;
        if (!c_.i32(Label{what_, " run-length byte count"}, &nruns)) return false;
        std::size_t rstart{};
        if (!c_.take(nruns, Label{what_, " run-length bytes"}, &rstart)) return false;
        // Taken before the count is read, so that a mismatch is reported at the count itself and
        // not after it.
        const std::size_t cpos = c_.pos();
        if (!c_.i32(Label{what_, " run-length value count"}, &nvalues)) return false;
        if (nvalues != nruns) {
            return c_.fail(cpos, std::string(what_) + ": " + std::to_string(nvalues) + " values for " +
                                     std::to_string(nruns) + " run-length bytes");
        }
        // The file holds one value per run, so the bytes to pass over follow from nvalues, not
        // from the expanded count in out->count.
        return skip_elements(vt, nvalues);
    }

private:
    // The encoding and type id bytes.
    bool header(ArrayEncoding* encoding, ValueType* type) {
        const std::size_t pos = c_.pos();
        std::uint8_t enc{};
        if (!c_.u8(Label{what_, " encoding"}, &enc)) return false;
        // Checked before the cast below, so no ArrayEncoding is ever made from a byte outside 1 to
        // 3.
        if (enc < 1 || enc > 3) {
            return c_.fail(pos, label(what_, ": unknown array encoding ") + std::to_string(enc));
        }
        const std::size_t tpos = c_.pos();
        if (!c_.value_type(Label{what_, " type id"}, type)) return false;
        *encoding = static_cast<ArrayEncoding>(enc);
        // value_array and skip_array rely on this: neither looks at the type again once it has a
        // bit array. The failure points at the type byte, whose position was kept for it.
        if (*encoding == ArrayEncoding::BitArray && *type != ValueType::Bool) {
            return c_.fail(tpos, label(what_, ": a bit array has the type id 0x01, found ") + hex_byte(to_byte(*type)));
        }
        return true;
    }

    // `count` elements passed over: fixed-width ones by their size, String and
    // Binary items by their byte total.
    bool skip_elements(ValueType vt, std::uint32_t count) {
        const std::size_t width = element_width(vt);
        std::size_t start{};
        if (width != 0) {
            // The product is formed in 64 bits, since a large count times its width can exceed 32.
            // Five elements of width 8 need 40 bytes; with 39 left the cursor stays where it is
            // and the failure is reported at the first element.
            if (std::uint64_t{count} * width > c_.left()) return truncated_elements(vt, count, width);
            c_.skip(std::size_t{count} * width);
            return true;
        }
        std::uint32_t total{};
        if (!c_.i32(Label{what_, " byte total"}, &total)) return false;
        if (!c_.take(total, Label{what_}, &start)) return false;
        // Even an empty item takes one length byte, so five items can never fit in a total of 3.
        // The failure points at the total, the four bytes just before start.
        if (count > total) {
            return c_.fail(start - 4, std::string(what_) + ": " + std::to_string(count) +
                                          " items cannot fit in a byte total of " + std::to_string(total));
        }
        return true;
    }

    bool truncated_elements(ValueType vt, std::uint32_t count, std::size_t width) {
        const std::uint64_t need = std::uint64_t{count} * width;
        return c_.fail(c_.pos(), "truncated " + std::string(what_) + ": " +
                                     plural(count, std::string(type_name(vt)) + " value") +
                                     (count == 1 ? " needs " : " need ") + plural(need, "byte") + ", " +
                                     std::to_string(c_.left()) + " left");
    }

    // `count` elements in their packed form; fixed-width ones are read in place.
    bool elements(ValueType vt, std::uint32_t count, DecodedArray* out) {
        // Three outcomes: String and Binary go to packed_items, Bool bytes are checked and packed
        // into a new bit buffer, and other types point straight into the file's bytes unless
        // alignment asks for a copy.
        const std::size_t width = element_width(vt);
        if (width == 0) return packed_items(vt, count, out);
        if (std::uint64_t{count} * width > c_.left()) return truncated_elements(vt, count, width);
        std::size_t start{};
        (void)c_.take(std::size_t{count} * width, Label{what_}, &start);
        const std::uint8_t* raw = c_.data() + start;
        if (vt == ValueType::Bool) {
            // Must come before pack_bools, whose multiplication gives wrong bits for bytes above
            // 1.
            const std::size_t bad = first_non_bool(raw, count);
            if (bad != count) {
                return c_.fail(start + bad, label(what_, ": Bool byte ") + hex_byte(raw[bad]) +
                                                " is neither 00 nor 01");
            }
            out->owned = AlignedBuffer((std::size_t{count} + 7) / 8, arena_);
            pack_bools(raw, count, out->owned.data());
            out->values = out->owned.data();
            return true;
        }
        out->values = raw;
        // Opaque128 is a fixed-size binary: any address will do.
        if (options_.align_values && width <= 8 &&
            reinterpret_cast<std::uintptr_t>(raw) % width != 0) {
            // Reached, for example, by a type of width 4 at an address that leaves 2 when divided
            // by 4. A width of 1 always divides evenly, so it is never copied.
            out->owned = AlignedBuffer(std::size_t{count} * width, arena_);
            std::memcpy(out->owned.data(), raw, std::size_t{count} * width);
            out->values = out->owned.data();
        }
        return true;
    }

    bool bits(std::uint32_t count, DecodedArray* out) {
        const std::size_t nbytes = (std::size_t{count} + 7) / 8;
        std::size_t start{};
        if (!c_.take(nbytes, Label{what_}, &start)) return false;
        const std::uint8_t* raw = c_.data() + start;
        // The number of unused bits in the last byte: a count of 10 gives 6 and the mask 0x3F, a
        // count of 16 gives 0 through the outer remainder. A count of 0 also gives 0, which keeps
        // raw[nbytes - 1] from being read when there are no bytes.
        const unsigned pad = (8 - count % 8) % 8;
        if (pad && (raw[nbytes - 1] & ((1u << pad) - 1))) {
            return c_.fail(start + nbytes - 1, label(what_, ": unused low bits of the last byte are not zero"));
        }
        out->owned = AlignedBuffer(nbytes, arena_);
        std::uint8_t* dst = out->owned.data();
        // The file's zero low bits become zero high bits in the last decoded byte, so the bits
        // past the count are zero in the result as well.
        for (std::size_t i = 0; i < nbytes; ++i) dst[i] = kReversed[raw[i]];
        out->values = dst;
        return true;
    }

    // The rest of a 7-bit packed length whose first byte (at region offset p - 1)
    // had the bit 0x80.
    bool long_length(std::size_t start, const std::uint8_t* region, std::uint32_t total, std::size_t* p,
                     std::uint32_t* length) {
        // Lower groups of 7 bits come first: AC 02 is 0x2C + (2 << 7) = 300. Failures point at
        // begin, the first byte of the length. On success *p is left at the item's first byte.
        const std::size_t begin = *p - 1;
        std::uint64_t value = region[begin] & 0x7F;
        unsigned shift = 7;
        std::uint8_t b{};
        for (;;) {
            if (*p >= total) return c_.fail(start + begin, label(what_, ": packed length runs past the byte total"));
            b = region[(*p)++];
            value |= std::uint64_t{b & 0x7Fu} << shift;
            if (b < 0x80) break;
            shift += 7;
            // The shifts used are 7, 14, 21 and 28, so a fifth byte is still read, but one with
            // its top bit set raises the shift to 35 and fails here.
            if (shift > 28) return c_.fail(start + begin, label(what_, ": packed length is longer than 5 bytes"));
        }
        // 85 00 would be a second way to write 5. Refusing it leaves one form per length, which
        // packed_int_size and so the positions in bad_text depend on.
        if (b == 0) return c_.fail(start + begin, label(what_, ": packed length has a redundant zero byte"));
        // Five bytes can carry 35 bits, hence the 64-bit value. FF FF FF FF 07 is exactly
        // 2147483647 and passes; with 08 as the last byte it fails.
        if (value > kMaxCount) {
            return c_.fail(start + begin, label(what_, ": packed length ") + std::to_string(value) +
                                              " exceeds 2147483647");
        }
        *length = static_cast<std::uint32_t>(value);
        return true;
    }

    // String or Binary items: an i32 byte total, then per item a 7-bit packed
    // length and the item's bytes. The items are copied back to back (each one
    // length byte at least, so they need fewer bytes than the total) and their
    // offsets recorded; UTF-8 is checked once over all of them, after the walk,
    // so that a fault of structure is reported before a fault of text.
    bool packed_items(ValueType vt, std::uint32_t count, DecodedArray* out) {
        std::uint32_t total{};
        if (!c_.i32(Label{what_, " byte total"}, &total)) return false;
        std::size_t start{};
        if (!c_.take(total, Label{what_}, &start)) return false;
        if (count > total) {
            return c_.fail(start - 4, std::string(what_) + ": " + std::to_string(count) +
                                          " items cannot fit in a byte total of " + std::to_string(total));
        }
        const std::uint8_t* region = c_.data() + start;
        // Bytes readable past the region's end without leaving the file, for the
        // short-item copy below.
        const std::size_t readable = c_.size() - start;
        constexpr std::size_t kSlack = 16;
        // The offsets first: the items' buffer, allocated last, can give back
        // what it did not use.
        out->offsets = AlignedBuffer((std::size_t{count} + 1) * 4, arena_);
        // The slack lets a 16-byte move start at any output position an item can have. Without it,
        // a short item near the end would write past the buffer.
        out->owned = AlignedBuffer(std::size_t{total} + kSlack, arena_);
        std::uint8_t* dst = out->owned.data();
        auto* offsets = reinterpret_cast<std::int32_t*>(out->offsets.data());
        // Item i lies between offsets[i] and offsets[i + 1]. The region 02 'a' 'b' 00 01 'c' gives
        // the offsets 0, 2, 2, 3; p counts bytes of the region, o bytes of the output.
        offsets[0] = 0;
        std::size_t p = 0;
        std::size_t o = 0;
        // Set when an item starts with a continuation byte. The joined text can be valid while its
        // items are not: C3 ending one item and A9 starting the next make one good character
        // together. If the whole is valid and no item starts inside a sequence, each item is valid
        // alone.
        bool continuation_first = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (p >= total) {
                return c_.fail(start + p, std::string(what_) + ": item " + std::to_string(i) +
                                              " starts past the byte total " + std::to_string(total));
            }
            std::uint32_t n = region[p++];
            if (n >= 0x80 && !long_length(start, region, total, &p, &n)) return false;
            // p never exceeds total here, so the subtraction cannot wrap.
            if (n > total - p) {
                return c_.fail(start + total, std::string(what_) + ": item " + std::to_string(i) +
                                                  " runs past the byte total " + std::to_string(total));
            }
            // An empty last item leaves p at the region's end, where region[p] is no longer part
            // of it, so nothing is read for empty items.
            if (n != 0) {
                continuation_first |= (region[p] & 0xC0) == 0x80;
                // Short items (most cells) go as one 16-byte move: the output has
                // room for it, and the input is read only inside the file.
                if (n <= 16 && p + 16 <= readable) {
                    // May bring along bytes past the item. The next item is written over them, and
                    // those after the last item lie beyond o.
                    std::memcpy(dst + o, region + p, 16);
                } else {
                    std::memcpy(dst + o, region + p, n);
                }
            }
            p += n;
            o += n;
            offsets[i + 1] = static_cast<std::int32_t>(o);
        }
        // The items must fill the region exactly; leftover bytes are refused, not ignored.
        if (p != total) {
            return c_.fail(start + p, std::string(what_) + ": items end after " + std::to_string(p) +
                                          " bytes but the byte total is " + std::to_string(total));
        }
        // dst and offsets are still read below for the text check, so giving back the tail must
        // leave the first o bytes in place.
        out->owned.shrink(o);
        if (arena_ != nullptr) arena_->shrink_last(dst, o);
        out->values = nullptr;
        if (vt == ValueType::String && (continuation_first || !is_valid_utf8(dst, o))) {
            return bad_text(start, region, count, offsets);
        }
        return true;
    }

    // Names the first item that is not valid UTF-8 on its own.
    bool bad_text(std::size_t start, const std::uint8_t* region, std::uint32_t count,
                  const std::int32_t* offsets) {
        // Runs only after a failed check, so the good path pays nothing for item positions. They
        // are rebuilt from the offsets: an item of 200 bytes is preceded by two length bytes, so p
        // moves by 202.
        std::size_t p = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto n = static_cast<std::uint32_t>(offsets[i + 1] - offsets[i]);
            p += packed_int_size(n);
            const std::size_t valid = valid_utf8_prefix(region + p, n);
            if (valid != n) {
                return c_.fail(start + p + valid,
                               std::string(what_) + ": item " + std::to_string(i) + " is not valid UTF-8");
            }
            p += n;
        }
        return c_.fail(start, std::string(what_) + ": not valid UTF-8");  // not reached
    }

    bool run_length(ValueType vt, DecodedArray* out) {
        const std::size_t tpos = c_.pos();
        std::uint32_t total{}, nruns{}, nvalues{};
        if (!c_.i32(Label{what_, " run-length total count"}, &total)) return false;
        if (!c_.i32(Label{what_, " run-length byte count"}, &nruns)) return false;
        std::size_t rstart{};
        if (!c_.take(nruns, Label{what_, " run-length bytes"}, &rstart)) return false;
        const std::uint8_t* runs = c_.data() + rstart;
        const std::size_t cpos = c_.pos();
        if (!c_.i32(Label{what_, " run-length value count"}, &nvalues)) return false;
        if (nvalues != nruns) {
            return c_.fail(cpos, std::string(what_) + ": " + std::to_string(nvalues) + " values for " +
                                     std::to_string(nruns) + " run-length bytes");
        }
        // The runs are in the file, so what they expand to is at most 256 times
        // their bytes; it must also be exactly the total the array states.
        std::uint64_t expanded = nruns;
        // A run byte r stands for r + 1 elements, which is why the sum starts at nruns: the runs
        // 02 00 make 3 + 1 = 4. Once this equals total, the loops below fill buffers sized by
        // total exactly.
        for (std::uint32_t i = 0; i < nruns; ++i) expanded += runs[i];
        if (expanded != total) {
            return c_.fail(tpos, std::string(what_) + ": run-length total count " + std::to_string(total) +
                                     " differs from the " + std::to_string(expanded) + " elements of its runs");
        }
        // Holds one value per run. The value count has already been read, so elements() is called
        // directly rather than value_array, which would expect another header.
        DecodedArray values;
        values.type = vt;
        values.count = nvalues;
        {
            // The inner reader keeps a reference to these options, so they must live as long as it
            // does. What it leaves in values points to the file or to owned buffers, not to the
            // reader, and stays usable after this block.
            ReadOptions in_place = options_;
            in_place.align_values = false;  // only read from, never handed out
            ArrayReader inner(c_, what_, in_place, arena_);
            if (!inner.elements(vt, nvalues, &values)) return false;
        }
        out->count = total;
        const std::size_t width = element_width(vt);
        if (vt == ValueType::Bool) {
            out->owned = AlignedBuffer((std::size_t{total} + 7) / 8, arena_);
            std::uint8_t* bits = out->owned.data();
            // The loop below only sets bits, and a run of false just advances row, so the buffer
            // must start as zeros. Runs 02 00 with the values true, false give 0x07 for four rows.
            std::memset(bits, 0, out->owned.size());
            std::size_t row = 0;
            for (std::uint32_t i = 0; i < nruns; ++i) {
                const bool v = (values.values[i / 8] >> (i % 8)) & 1;
                const std::size_t n = std::size_t{runs[i]} + 1;
                if (v) {
                    for (std::size_t k = 0; k < n; ++k, ++row) bits[row / 8] |= static_cast<std::uint8_t>(1u << (row % 8));
                } else {
                    row += n;
                }
            }
            out->values = bits;
            return true;
        }
        if (width != 0) {
            out->owned = AlignedBuffer(std::size_t{total} * width, arena_);
            std::uint8_t* dst = out->owned.data();
            for (std::uint32_t i = 0; i < nruns; ++i) {
                const std::uint8_t* v = values.values + std::size_t{i} * width;
                // The <= gives runs[i] + 1 copies. memcpy is needed because the source may be
                // unaligned, having been read in place.
                for (std::size_t k = 0; k <= runs[i]; ++k, dst += width) std::memcpy(dst, v, width);
            }
            out->values = out->owned.data();
            return true;
        }
        // Strings and byte strings: the expanded items must still fit the int32
        // offsets of one array.
        const std::int32_t* src_offsets = values.item_offsets();
        std::uint64_t bytes = 0;
        for (std::uint32_t i = 0; i < nruns; ++i) {
            // Summed before anything is allocated for the result: a 3-byte item with the run byte
            // 255 adds 768 bytes, so a small file can state a very large array.
            bytes += std::uint64_t(src_offsets[i + 1] - src_offsets[i]) * (std::uint64_t{runs[i]} + 1);
        }
        if (bytes > kMaxCount) {
            return c_.fail(tpos, std::string(what_) + ": run-length items expand to " + std::to_string(bytes) +
                                     " bytes, more than one array holds (2147483647)");
        }
        out->owned = AlignedBuffer(static_cast<std::size_t>(bytes), arena_);
        out->offsets = AlignedBuffer((std::size_t{total} + 1) * 4, arena_);
        std::uint8_t* dst = out->owned.data();
        auto* offsets = reinterpret_cast<std::int32_t*>(out->offsets.data());
        const std::uint8_t* src = values.owned.data();
        std::size_t o = 0, row = 0;
        offsets[0] = 0;
        // Whole items are repeated, so text checked by the inner read needs no second check. "ab"
        // with run byte 01 and "c" with 00 give "ababc" and the offsets 0, 2, 4, 5. An empty item
        // copies nothing but still adds one offset per row.
        for (std::uint32_t i = 0; i < nruns; ++i) {
            const std::size_t b = static_cast<std::size_t>(src_offsets[i]);
            const std::size_t n = static_cast<std::size_t>(src_offsets[i + 1]) - b;
            for (std::size_t k = 0; k <= runs[i]; ++k) {
                if (n) std::memcpy(dst + o, src + b, n);
                o += n;
                offsets[++row] = static_cast<std::int32_t>(o);
            }
        }
        out->values = nullptr;
        return true;
    }

    // Shared with the caller and with run_length's inner reader, so bytes consumed by one are
    // consumed for all.
    ByteCursor& c_;
    std::string_view what_;
    const ReadOptions& options_;
    // May be null, in which case packed_items leaves out the arena's shrink.
    BufferArena* arena_;
};

}  // namespace

bool read_value_array(ByteCursor& cursor, std::string_view what, const ReadOptions& options,
                      DecodedArray* out, BufferArena* arena) {
    return ArrayReader(cursor, what, options, arena).value_array(out);
}

bool skip_value_array(ByteCursor& cursor, std::string_view what, SkippedArray* out) {
    // The skipping methods never look at the options, but the reader needs something to refer to.
    // They build no buffers either, hence the null arena.
    static const ReadOptions kUnused;
    return ArrayReader(cursor, what, kUnused, nullptr).skip_array(out);
}

bool read_scalar(ByteCursor& c, ValueType type, std::string_view what, std::optional<Object>* out) {
    const std::size_t width = element_width(type);
    std::size_t start{};
    if (width == 0) {
        std::uint32_t n{};
        if (!c.i32(Label{what, " length"}, &n)) return false;
        if (!c.take(n, Label{what}, &start)) return false;
        const std::uint8_t* p = c.data() + start;
        if (type == ValueType::String) {
            // Checked before the string is made, so *out is left untouched when the text is bad.
            if (!c.check_text(start, n, Label{what})) return false;
            *out = Object::make<ObjectKind::String>(std::string(reinterpret_cast<const char*>(p), n));
        } else {
            *out = Object::make<ObjectKind::Binary>(ByteString(p, p + n));
        }
        return true;
    }
    if (!c.take(width, Label{what}, &start)) return false;
    const std::uint8_t* p = c.data() + start;
    // The argument only picks the type; its value is overwritten. memcpy allows p to be at any
    // address, and sizeof v must equal the width taken above.
    auto load = [p](auto v) {
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    switch (type) {
        case ValueType::Bool:
            if (p[0] > 1) {
                return c.fail(start, std::string(what) + ": Bool byte " + hex_byte(p[0]) + " is neither 00 nor 01");
            }
            *out = Object::make<ObjectKind::Bool>(p[0] == 1);
            return true;
        case ValueType::Int: *out = Object::make<ObjectKind::Int>(load(std::int32_t{})); return true;
        case ValueType::Long: *out = Object::make<ObjectKind::Long>(load(std::int64_t{})); return true;
        case ValueType::Float: *out = Object::make<ObjectKind::Float>(load(float{})); return true;
        case ValueType::Double: *out = Object::make<ObjectKind::Double>(load(double{})); return true;
        case ValueType::Opaque64A: *out = Object::make<ObjectKind::Opaque64A>(load(std::uint64_t{})); return true;
        case ValueType::Opaque64B: *out = Object::make<ObjectKind::Opaque64B>(load(std::uint64_t{})); return true;
        case ValueType::Opaque64C: *out = Object::make<ObjectKind::Opaque64C>(load(std::uint64_t{})); return true;
        case ValueType::Opaque64D: *out = Object::make<ObjectKind::Opaque64D>(load(std::uint64_t{})); return true;
        case ValueType::Opaque128: {
            Opaque128Value v;
            std::memcpy(v.data(), p, 16);
            *out = Object::make<ObjectKind::Opaque128>(v);
            return true;
        }
        // Both have width 0 and returned above; they are listed here only to complete the switch.
        case ValueType::String:
        case ValueType::Binary: break;
    }
    return false;
}

}  // namespace tavo
