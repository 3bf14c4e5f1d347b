// write_object, write_value_array, write_encoded_bit_array and the view-based
// pieces they are made of.

#include <bit>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "tavo/common/little_endian.hpp"
#include "tavo/writer/tavo_writer.hpp"

namespace tavo {
namespace {

using Kind = TavoError::Kind;

// The items of a StringList: lengths come straight from the end offsets.
struct ListItems {
    const char* base;
    std::span<const std::size_t> ends;
    std::size_t source_size;  // all items' bytes, back to back
    std::size_t longest;      // the longest item's length

    // Room past the end of the output that copy() may scribble on.
    static constexpr std::size_t kSlack = 16;

    std::size_t size() const noexcept { return ends.size(); }
    std::size_t begin_of(std::size_t i) const noexcept { return i == 0 ? 0 : ends[i - 1]; }
    std::uint64_t length(std::size_t i) const noexcept { return ends[i] - begin_of(i); }
    const char* data(std::size_t i) const noexcept { return base + begin_of(i); }
    std::uint64_t total_bytes() const noexcept { return source_size; }

    // Copies item i. Short items (most cells) are copied as one fixed 16-byte
    // block instead of a call with a variable size: the source is one block,
    // so this reads within it while 16 bytes remain, and the bytes written past
    // the item land where the next items go or in the reserved slack.
    void copy(std::uint8_t* to, std::size_t i, std::size_t len) const noexcept {
        const std::size_t begin = begin_of(i);
        if (len <= 16 && source_size - begin >= 16) {
            std::memcpy(to, base + begin, 16);
        } else if (len != 0) {
            std::memcpy(to, base + begin, len);
        }
    }

    // Sum of packed_int_size over the item lengths, every length being at most
    // kMaxCount. When no item reaches 128 bytes (known from the list's longest
    // item, no pass needed) that is one byte per item. Otherwise each item
    // takes one byte plus one per threshold its length reaches, counted in one
    // branch-free pass over the offsets.
    std::uint64_t length_prefix_bytes() const noexcept {
        const std::size_t n = ends.size();
        std::uint64_t bytes = n;
        if (n == 0 || longest < 0x80) return bytes;
        // Lengths are at most kMaxCount here, so 32-bit arithmetic holds them.
        std::uint32_t prev = 0;
        std::uint64_t over_7 = 0, over_14 = 0, over_21 = 0, over_28 = 0;
        for (const std::size_t end : ends) {
            const std::uint32_t len = static_cast<std::uint32_t>(end) - prev;
            prev = static_cast<std::uint32_t>(end);
            over_7 += len >= 0x80;
            over_14 += len >= 0x4000;
            over_21 += len >= 0x200000;
            over_28 += len >= 0x10000000;
        }
        return bytes + over_7 + over_14 + over_21 + over_28;
    }
};

// Items given as separate views. Those starting at most `reach` bytes after
// `region` (unsigned: items before it wrap past) have 16 readable bytes, and
// those at most `reach` - 16 bytes after it 32. The total and the longest
// length are measured once, in one pass, when made.
struct ViewItems {
    explicit ViewItems(std::span<const std::string_view> views) noexcept : items(views) {
        std::uint64_t sum = 0;
        std::size_t max = 0;
        bool overflow = false;
        for (const std::string_view item : items) {
            overflow |= __builtin_add_overflow(sum, std::uint64_t{item.size()}, &sum);
            max = item.size() > max ? item.size() : max;
        }
        total = overflow ? std::numeric_limits<std::uint64_t>::max() : sum;
        longest = max;
    }

    std::span<const std::string_view> items;
    std::uintptr_t region = UINTPTR_MAX;
    std::uintptr_t reach = 0;
    std::uint64_t total = 0;  // all items' bytes (saturated)
    std::size_t longest = 0;

    static constexpr std::size_t kSlack = 16;

    std::size_t size() const noexcept { return items.size(); }
    std::uint64_t length(std::size_t i) const noexcept { return items[i].size(); }
    const char* data(std::size_t i) const noexcept { return items[i].data(); }
    std::uint64_t total_bytes() const noexcept { return total; }
    // Short items with readable bytes after them are copied as one or two
    // fixed 16-byte blocks; what lands past the item (less than 16 bytes) is
    // overwritten by the next items or falls in the reserved slack.
    void copy(std::uint8_t* to, std::size_t i, std::size_t len) const noexcept {
        const char* from = items[i].data();
        const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(from) - region;
        if (len <= 16 && offset <= reach) {
            std::memcpy(to, from, 16);
        } else if (len <= 32 && offset <= reach && offset + 16 <= reach) {
            std::memcpy(to, from, 16);
            std::memcpy(to + 16, from + 16, 16);
        } else if (len != 0) {
            std::memcpy(to, from, len);
        }
    }
    // Only asked when every length is at most kMaxCount. Short items only
    // (the common case for cells) take one byte each.
    std::uint64_t length_prefix_bytes() const noexcept {
        if (longest < 0x80) return items.size();
        std::uint64_t bytes = 0;
        for (std::string_view item : items) {
            bytes += packed_int_size(static_cast<std::uint32_t>(item.size()));
        }
        return bytes;
    }
};

template <class Items>
Expected<std::uint32_t, TavoError> packed_total_of(const Items& items, TavoError too_long) {
    const std::uint64_t bytes = items.total_bytes();
    if (bytes <= kMaxCount) {
        // No item can be too long, and the running total only grows, so the
        // item-by-item rule reduces to one check of the final sum.
        const std::uint64_t total = bytes + items.length_prefix_bytes();
        if (total > kMaxCount) return unexpected(TavoError(Kind::TooManyValuesInArray));
        return static_cast<std::uint32_t>(total);
    }
    // Bound to fail: find the first failing item and say why it fails.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::uint64_t len = items.length(i);
        if (len > kMaxCount) return unexpected(too_long);
        total += packed_int_size(static_cast<std::uint32_t>(len)) + len;
        if (total > kMaxCount) return unexpected(TavoError(Kind::TooManyValuesInArray));
    }
    return static_cast<std::uint32_t>(total);
}

// While an item is written, the first bytes of the one this many items on
// are asked for. Cells kept as views are copied when their chunk is written,
// long after they were read: by then most are out of the private caches, and
// each starts somewhere the hardware's stream detection cannot foresee.
constexpr std::size_t kFetchAhead = 8;

template <class Items>
inline void fetch_item(const Items& items, std::size_t i) noexcept {
#if defined(__GNUC__)
    if (i + kFetchAhead < items.size()) __builtin_prefetch(items.data(i + kFetchAhead));
#else
    (void)items, (void)i;
#endif
}

template <class Items>
WriteResult write_items(ByteBuffer& out, const Items& items, bool packed, TavoError too_long) {
    const std::size_t n = items.size();
    if (packed) {
        auto total = packed_total_of(items, too_long);
        if (!total) return unexpected(total.error());
        // The exact size is known: one reservation, then raw stores.
        out.reserve_extra(4 + std::size_t{*total} + Items::kSlack);
        std::uint8_t* at = out.grow(4 + std::size_t{*total});
        at = le::store_u32(at, *total);
        for (std::size_t i = 0; i < n; ++i) {
            fetch_item(items, i);
            const auto len = static_cast<std::uint32_t>(items.length(i));
            if (len < 0x80) {
                *at++ = static_cast<std::uint8_t>(len);
            } else {
                at = le::store_7bit(at, len);
            }
            items.copy(at, i, len);
            at += len;
        }
        return {};
    }

    const std::uint64_t bytes = items.total_bytes();
    if (bytes <= kMaxCount) {
        // No item is too long: reserve the whole run once.
        out.reserve_extra(4 * n + bytes + Items::kSlack);
        std::uint8_t* at = out.grow(4 * n + bytes);
        for (std::size_t i = 0; i < n; ++i) {
            fetch_item(items, i);
            const auto len = static_cast<std::uint32_t>(items.length(i));
            at = le::store_u32(at, len);
            items.copy(at, i, len);
            at += len;
        }
        return {};
    }
    // Some item is too long; the items before it are written first.
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t len = items.length(i);
        if (len > kMaxCount) return unexpected(too_long);
        std::uint8_t* at = out.grow(4 + len);
        at = le::store_u32(at, static_cast<std::uint32_t>(len));
        if (len != 0) std::memcpy(at, items.data(i), len);  // no slack reserved here
    }
    return {};
}

ListItems list_items(const StringList& list) noexcept {
    return ListItems{list.bytes().data(), list.ends(), list.total_bytes(), list.max_item_size()};
}

std::string_view as_chars(const ByteString& bytes) noexcept {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

template <class T>
void write_fixed(ByteBuffer& out, std::span<const T> values) {
    if (values.empty()) return;
    le::store_array(out.grow(values.size() * sizeof(T)), values.data(), values.size());
}

void write_u32(ByteBuffer& out, std::uint32_t value) { le::store_u32(out.grow(4), value); }
void write_u64(ByteBuffer& out, std::uint64_t value) { le::store_u64(out.grow(8), value); }

static_assert(sizeof(Opaque128Value) == 16, "Opaque128 values are copied as packed 16-byte blocks");

}  // namespace

Expected<std::uint32_t, TavoError> packed_total(std::span<const std::string_view> items,
                                                TavoError too_long) {
    return packed_total_of(ViewItems(items), too_long);
}

Expected<std::uint32_t, TavoError> packed_total(const StringList& items, TavoError too_long) {
    return packed_total_of(list_items(items), too_long);
}

WriteResult TavoWriter::write_byte_string(std::string_view item, bool packed,
                                          TavoError too_long) {
    const std::uint64_t len = item.size();
    if (len > kMaxCount) return unexpected(too_long);
    std::uint8_t* at;
    if (packed) {
        const std::uint64_t total = packed_int_size(static_cast<std::uint32_t>(len)) + len;
        if (total > kMaxCount) return unexpected(TavoError(Kind::TooManyValuesInArray));
        at = out_.grow(4 + total);
        at = le::store_u32(at, static_cast<std::uint32_t>(total));
        at = le::store_7bit(at, static_cast<std::uint32_t>(len));
    } else {
        at = out_.grow(4 + len);
        at = le::store_u32(at, static_cast<std::uint32_t>(len));
    }
    if (len != 0) std::memcpy(at, item.data(), len);
    return {};
}

WriteResult TavoWriter::write_byte_strings(std::span<const std::string_view> items, bool packed,
                                           TavoError too_long, std::string_view readable) {
    ViewItems views(items);
    if (readable.size() >= 16) {
        views.region = reinterpret_cast<std::uintptr_t>(readable.data());
        views.reach = readable.size() - 16;
    }
    return write_items(out_, views, packed, too_long);
}

void TavoWriter::write_packed_items(std::span<const std::uint8_t> items) {
    std::uint8_t* at = out_.grow(4 + items.size());
    at = le::store_u32(at, static_cast<std::uint32_t>(items.size()));
    if (!items.empty()) std::memcpy(at, items.data(), items.size());
}

// A value by its C++ type: the kinds that share one are written alike (the
// four opaque 64-bit kinds; String and Binary lists, told apart only by the
// error for an item too long).
WriteResult TavoWriter::write_object(const Object& object, bool packed) {
    const auto too_long = [&] {
        return TavoError(object.value_type() == ValueType::Binary ? Kind::BytesTooLong : Kind::StringTooLong);
    };
    return std::visit(
        [&](const auto& value) -> WriteResult {
            using T = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<T, bool>) {
                out_.push_back(value ? 1 : 0);
            } else if constexpr (std::is_same_v<T, BoolArray>) {
                write_bool_values(value.bytes());
            } else if constexpr (std::is_arithmetic_v<T> && sizeof(T) == 4) {
                write_u32(out_, std::bit_cast<std::uint32_t>(value));  // Int, Float
            } else if constexpr (std::is_arithmetic_v<T>) {
                write_u64(out_, std::bit_cast<std::uint64_t>(value));  // Long, Double, opaque 64-bit
            } else if constexpr (std::is_same_v<T, std::string>) {
                return write_byte_string(value, packed, too_long());
            } else if constexpr (std::is_same_v<T, ByteString>) {
                return write_byte_string(as_chars(value), packed, too_long());
            } else if constexpr (std::is_same_v<T, StringList>) {
                return write_items(out_, list_items(value), packed, too_long());
            } else if constexpr (std::is_same_v<T, Opaque128Value>) {
                out_.append(value.data(), 16);
            } else if constexpr (std::is_same_v<T, std::vector<Opaque128Value>>) {
                // Stored bytes in stored order: the same on every host.
                out_.append(value.data(), value.size() * 16);
            } else {
                // The arrays of fixed-width numbers, as little-endian words.
                write_fixed(out_, std::span<const typename T::value_type>(value));
            }
            return {};
        },
        object.storage());
}

void TavoWriter::write_bool_values(std::span<const std::uint8_t> values) {
    const std::size_t n = values.size();
    if (n == 0) return;
    // One byte per boolean, normalised to 0/1 (a vectorisable loop).
    std::uint8_t* at = out_.grow(n);
    const std::uint8_t* in = values.data();
    for (std::size_t i = 0; i < n; ++i) at[i] = in[i] != 0 ? 1 : 0;
}

void TavoWriter::write_values(std::span<const std::int32_t> values) { write_fixed(out_, values); }
void TavoWriter::write_values(std::span<const std::int64_t> values) { write_fixed(out_, values); }
void TavoWriter::write_values(std::span<const float> values) { write_fixed(out_, values); }
void TavoWriter::write_values(std::span<const double> values) { write_fixed(out_, values); }

WriteResult TavoWriter::write_plain_array_header(ValueType type, std::uint64_t count) {
    out_.reserve_extra(6);
    out_.push_back(to_byte(ArrayEncoding::Plain));
    out_.push_back(to_byte(type));
    return write_count(count, TavoError(Kind::TooManyValuesInArray));
}

WriteResult TavoWriter::write_run_length_header(ValueType type,
                                                std::span<const std::uint8_t> run_lengths,
                                                std::uint64_t value_count) {
    out_.reserve_extra(6);
    out_.push_back(to_byte(ArrayEncoding::RunLength));
    out_.push_back(to_byte(type));

    // Every run stands for at least one element, so more run-length bytes than
    // the limit already make the total too large; below that the 64-bit sum
    // cannot wrap (at most 256 * kMaxCount).
    const std::uint64_t runs = run_lengths.size();
    if (runs > kMaxCount) return unexpected(TavoError(Kind::TooManyValuesInArray));
    std::uint64_t total = runs;
    const std::uint8_t* r = run_lengths.data();
    for (std::uint64_t done = 0; done < runs;) {
        // 32-bit partial sums over blocks that cannot overflow them vectorise well.
        const std::uint64_t block = runs - done < (1u << 24) ? runs - done : (1u << 24);
        std::uint32_t partial = 0;
        for (std::uint64_t i = 0; i < block; ++i) partial += r[done + i];
        total += partial;
        done += block;
    }
    if (total > kMaxCount) return unexpected(TavoError(Kind::TooManyValuesInArray));
    write_u32(out_, static_cast<std::uint32_t>(total));

    if (auto counted = write_count(runs, TavoError(Kind::BytesTooLong)); !counted) return counted;
    out_.append(run_lengths.data(), run_lengths.size());
    return write_count(value_count, TavoError(Kind::TooManyValuesInArray));
}

WriteResult TavoWriter::write_bit_array(std::uint64_t bit_count,
                                        std::span<const std::uint8_t> bytes) {
    out_.reserve_extra(6);
    out_.push_back(to_byte(ArrayEncoding::BitArray));
    out_.push_back(to_byte(ValueType::Bool));
    if (auto counted = write_count(bit_count, TavoError(Kind::BytesTooLong)); !counted) {
        return counted;
    }
    out_.append(bytes.data(), bytes.size());
    return {};
}

WriteResult TavoWriter::write_encoded_bit_array(const BitArray& bits) {
    return write_bit_array(bits.bit_count, bits.bytes);
}

WriteResult TavoWriter::write_value_array(const ValueArray& array) {
    switch (array.index()) {
        case 0: {
            const Object& values = std::get_if<PlainArray>(&array)->values;
            if (auto header = write_plain_array_header(values.value_type(), values.element_count());
                !header) {
                return header;
            }
            return write_object(values, true);
        }
        case 1: {
            const RunLengthArray& rle = *std::get_if<RunLengthArray>(&array);
            if (auto header = write_run_length_header(rle.values.value_type(), rle.run_lengths,
                                                      rle.values.element_count());
                !header) {
                return header;
            }
            return write_object(rle.values, true);
        }
        default:
            return write_encoded_bit_array(*std::get_if<BitArray>(&array));
    }
}

}  // namespace tavo
