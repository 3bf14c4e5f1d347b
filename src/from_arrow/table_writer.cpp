// TableWriter: Arrow record batches to TAVO slices, straight from the Arrow buffers.
#include "src/from_arrow/table_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "src/convert/table_head.hpp"
#include "tavo/common/utf8_check.hpp"
#include "tavo/writer/tavo_writer.hpp"

namespace tavo::from_arrow {

namespace {

using tavo::TavoError;
using tavo::ValueType;
using Kind = TavoError::Kind;

// The output goes to the sink in pieces of about this size: large enough that
// the system calls cost little, small enough to stay in the core's caches.
constexpr std::size_t kFlushBytes = std::size_t{1} << 20;

// Marks failures reported as a TavoError; other refusals, such as those of check_batch(), go
// without it.
constexpr std::string_view kWritePrefix = "TAVO write error: ";

// The error number stays 0, as these failures come from the data and not from the system.
Refusal value_refusal(std::string message) { return Refusal{Refusal::Kind::Value, std::move(message), 0}; }

// Gives, for example, "column 3 ('price')", counting from 0.
std::string column_label(const ColumnPlan& plan, std::size_t column) {
    return "column " + std::to_string(column) + " ('" + plan.name + "')";
}

// Without a plan the failure concerns the slice as a whole, and `column` is ignored.
Refusal write_refusal(const TavoError& error, const ColumnPlan* plan = nullptr, std::size_t column = 0) {
    std::string message(kWritePrefix);
    message += error.message();
    if (plan != nullptr) message += " in " + column_label(*plan, column);
    return value_refusal(std::move(message));
}

// ---------------------------------------------------------------------------
// Bits

bool bit_at(const std::uint8_t* bitmap, std::int64_t i) noexcept { return (bitmap[i >> 3] >> (i & 7)) & 1u; }

// Bits [start, start + n) of an Arrow bitmap (least significant first), n at
// most 56, as the low bits of a word; reads only the bytes that hold them.
std::uint64_t load_bits(const std::uint8_t* bitmap, std::int64_t start, int n) noexcept {
    // With n at most 56 and a shift of at most 7, the wanted bits end within 63 bits of p's first,
    // so one 64-bit word holds them. For start = 13 and n = 56, p is byte 1, the shift is 5 and
    // the bytes are (5 + 56 + 7) >> 3 = 8.
    const std::uint8_t* p = bitmap + (start >> 3);
    const int shift = static_cast<int>(start & 7);
    const int bytes = (shift + n + 7) >> 3;
    std::uint64_t word = 0;
    // A single load, taken when all eight bytes hold wanted bits, so it does not reach past the
    // bitmap's last needed byte. A big-endian host has to swap to get the first byte lowest.
    if (bytes == 8) {
        std::memcpy(&word, p, 8);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    } else {
        for (int k = 0; k < bytes; ++k) word |= std::uint64_t{p[k]} << (8 * k);
    }
    word >>= shift;
    // Drops the bits of the last byte that lie past the range. Callers count or invert the word
    // and need the rest to be zero.
    return word & ((std::uint64_t{1} << n) - 1);
}

// Byte i spread to eight bytes, 0 or 1, its least significant bit first (in
// memory order on any host).
constexpr std::array<std::uint64_t, 256> make_spread_bits() {
    std::array<std::uint64_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint64_t spread = 0;
        for (unsigned b = 0; b < 8; ++b) {
            // Puts bit b of i into byte b in memory: i = 5 (bits 0 and 2) becomes the bytes 1, 0,
            // 1, 0, 0, 0, 0, 0.
            const unsigned shift = std::endian::native == std::endian::little ? 8 * b : 8 * (7 - b);
            spread |= std::uint64_t{(i >> b) & 1u} << shift;
        }
        table[i] = spread;
    }
    return table;
}
// Built at compile time and used for Bool columns, which Arrow packs in bits and the output holds
// as bytes.
constexpr std::array<std::uint64_t, 256> kSpreadBits = make_spread_bits();

// Calls f(k) for every k in [0, n) whose bit start + k is clear.
template <class F>
void for_each_clear_bit(const std::uint8_t* bitmap, std::int64_t start, std::int64_t n, F&& f) {
    for (std::int64_t done = 0; done < n; done += 56) {
        const int step = static_cast<int>(std::min<std::int64_t>(56, n - done));
        // Inverting also sets the bits above `step`, so they are masked off again; otherwise f
        // would be called for positions at or beyond n.
        std::uint64_t clear = ~load_bits(bitmap, start + done, step) & ((std::uint64_t{1} << step) - 1);
        while (clear != 0) {
            f(done + std::countr_zero(clear));
            // Clears the lowest set bit. The work is thus one round per clear bit, and f sees the
            // positions in ascending order, which the search for the first null row in
            // check_batch() relies on.
            clear &= clear - 1;
        }
    }
}

// Counts the nulls in a range of a validity bitmap by whole words, without visiting each position.
std::int64_t count_clear_bits(const std::uint8_t* bitmap, std::int64_t start, std::int64_t n) noexcept {
    std::int64_t clear = 0;
    for (std::int64_t done = 0; done < n; done += 56) {
        const int step = static_cast<int>(std::min<std::int64_t>(56, n - done));
        clear += step - std::popcount(load_bits(bitmap, start + done, step));
    }
    return clear;
}

// The validity bitmap of an array, or null when every slot is valid.
const std::uint8_t* validity_of(const ArrowArray& array) noexcept {
    // An Arrow producer may give the null count as -1 for unknown. That is not 0, so the bitmap is
    // then consulted.
    if (array.null_count == 0 || array.n_buffers < 1 || array.buffers[0] == nullptr) return nullptr;
    return static_cast<const std::uint8_t*>(array.buffers[0]);
}

// Calls f(k) for every set bit k of the format's bit array (first bit the most
// significant of its byte) below `rows`.
template <class F>
void for_each_flag(const std::vector<std::uint8_t>& flags, std::uint64_t rows, F&& f) {
    const std::size_t bytes = static_cast<std::size_t>((rows + 7) / 8);
    for (std::size_t b = 0; b < bytes; ++b) {
        unsigned byte = flags[b];
        // Takes the set bits from the top: the byte 0x90 in position b gives the rows 8b and 8b +
        // 3. Zero bytes cost one test.
        while (byte != 0) {
            const int top = std::countl_zero(static_cast<std::uint8_t>(byte));
            f(static_cast<std::uint64_t>(b) * 8 + static_cast<std::uint64_t>(top));
            byte &= ~(0x80u >> top);
        }
    }
}

bool flag_at(const std::vector<std::uint8_t>& flags, std::uint64_t row) noexcept {
    // The opposite bit order to bit_at(): row 10 is bit 5 of byte 1 here, where an Arrow bitmap
    // has it in bit 2.
    return (flags[row >> 3] >> (7 - (row & 7))) & 1u;
}

// ---------------------------------------------------------------------------
// Values

std::size_t layout_width(Layout layout) noexcept {
    // The bytes per value in the Arrow buffer. 0 stands for layouts with no width of their own:
    // bits, items of varying length, and Fixed, whose width is in the plan. Callers must therefore
    // treat Bool and Fixed apart.
    switch (layout) {
        case Layout::Bool: return 0;
        case Layout::Int8:
        case Layout::UInt8: return 1;
        case Layout::Int16:
        case Layout::UInt16: return 2;
        case Layout::Int32:
        case Layout::UInt32:
        case Layout::Float32: return 4;
        case Layout::Int64:
        case Layout::UInt64:
        case Layout::Float64: return 8;
        default: return 0;
    }
}

// A dictionary index, as a signed number (a uint64 index above INT64_MAX is
// negative, hence out of range).
std::int64_t index_at(const void* indices, Layout layout, std::int64_t i) noexcept {
    switch (layout) {
        case Layout::Int8: return static_cast<const std::int8_t*>(indices)[i];
        case Layout::UInt8: return static_cast<const std::uint8_t*>(indices)[i];
        case Layout::Int16: return static_cast<const std::int16_t*>(indices)[i];
        case Layout::UInt16: return static_cast<const std::uint16_t*>(indices)[i];
        case Layout::Int32: return static_cast<const std::int32_t*>(indices)[i];
        case Layout::UInt32: return static_cast<const std::uint32_t*>(indices)[i];
        case Layout::Int64: return static_cast<const std::int64_t*>(indices)[i];
        case Layout::UInt64: return static_cast<std::int64_t>(static_cast<const std::uint64_t*>(indices)[i]);
        // No other layout can hold an index. -1 fails the range test of check_batch().
        default: return -1;
    }
}

// The items of a string or binary array (any of its layouts), by index into
// the array's buffers (its own offset included by the caller).
struct Items {
    Layout layout = Layout::Offsets32;
    // Borrowed from the array, which has to outlive this struct.
    const void* const* buffers = nullptr;
    std::int32_t width = 0;
    std::int64_t variadic = 0;  // data buffers of a View layout

    // Nothing is checked here or in at(): the array has to have passed check_batch(), and null
    // slots must be skipped by the caller, as their offsets into data buffers may be meaningless.
    Items(const ArrowArray& array, Layout layout_, std::int32_t width_)
        : layout(layout_),
          buffers(array.buffers),
          width(width_),
          variadic(layout_ == Layout::View ? array.n_buffers - 3 : 0) {}

    // Chooses the layout at run time, which is enough for the checks. The writing loops call the
    // template below directly, so that the choice is made once per segment and not once per item.
    std::string_view at(std::int64_t i) const noexcept {
        switch (layout) {
            case Layout::Offsets32: return at<Layout::Offsets32>(i);
            case Layout::Offsets64: return at<Layout::Offsets64>(i);
            case Layout::View: return at<Layout::View>(i);
            case Layout::Fixed: return at<Layout::Fixed>(i);
            default: return {};
        }
    }

    // Where items of the array may be read in whole 16-byte blocks: the bytes of
    // an Offsets layout up to its last offset, the views of a View layout
    // (whose short items they hold).
    std::pair<std::uintptr_t, std::uintptr_t> readable(const ArrowArray& array) const noexcept {
        // Counted from the start of the buffers, so the array's own offset is included.
        const std::int64_t end = array.offset + array.length;
        const auto span = [](const void* base, std::int64_t bytes) {
            const auto begin = reinterpret_cast<std::uintptr_t>(base);
            return std::pair{begin, begin + static_cast<std::uintptr_t>(bytes)};
        };
        // The empty range makes write_column() fall back to copying by exact length.
        if (buffers[1] == nullptr) return {0, 0};
        switch (layout) {
            case Layout::Offsets32:
                return buffers[2] == nullptr ? std::pair<std::uintptr_t, std::uintptr_t>{0, 0}
                                             : span(buffers[2], static_cast<const std::int32_t*>(buffers[1])[end]);
            case Layout::Offsets64:
                return buffers[2] == nullptr ? std::pair<std::uintptr_t, std::uintptr_t>{0, 0}
                                             : span(buffers[2], static_cast<const std::int64_t*>(buffers[1])[end]);
            // Covers items of up to 12 bytes, which sit inside their views. The bytes of longer
            // ones lie in the data buffers, outside this range.
            case Layout::View: return span(buffers[1], 16 * end);
            case Layout::Fixed: return span(buffers[1], std::int64_t{width} * end);
            default: return {0, 0};
        }
    }

    // The layout is a compile-time constant here, so the switch comes down to a single case in
    // each instance.
    template <Layout kLayout>
    std::string_view at(std::int64_t i) const noexcept {
        const auto bytes = [this](std::int64_t b) { return static_cast<const char*>(buffers[b]); };
        switch (kLayout) {
            case Layout::Offsets32: {
                const auto* offsets = static_cast<const std::int32_t*>(buffers[1]);
                // Neighbouring offsets bound an item: with the offsets 0, 3, 3, 8, item 1 is empty
                // and item 2 is the five bytes from 3.
                return {bytes(2) + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
            }
            case Layout::Offsets64: {
                const auto* offsets = static_cast<const std::int64_t*>(buffers[1]);
                return {bytes(2) + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
            }
            case Layout::View: {
                const char* view = bytes(1) + 16 * i;
                std::int32_t length;
                std::memcpy(&length, view, 4);
                // Up to 12 bytes are stored in the view itself, right after its length, so the
                // result points into the views buffer.
                if (length <= 12) return {view + 4, static_cast<std::size_t>(length)};
                std::int32_t buffer, offset;
                std::memcpy(&buffer, view + 8, 4);
                std::memcpy(&offset, view + 12, 4);
                // The data buffers come after the validity bitmap and the views, so data buffer 0
                // is buffer 2.
                return {bytes(2 + buffer) + offset, static_cast<std::size_t>(length)};
            }
            case Layout::Fixed:
                return {bytes(1) + static_cast<std::int64_t>(width) * i, static_cast<std::size_t>(width)};
            default: return {};
        }
    }
};

// The 7-bit packed form of a length below 2^31.
std::uint8_t* put_packed(std::uint8_t* at, std::uint32_t value) noexcept {
    // Seven bits a byte, the lowest first, with the high bit set while more follow: 300 becomes
    // 0xAC, 0x02.
    while (value >= 0x80u) {
        *at++ = static_cast<std::uint8_t>(value | 0x80u);
        value >>= 7;
    }
    *at++ = static_cast<std::uint8_t>(value);
    return at;
}

void put_i32(std::uint8_t* at, std::uint32_t value) noexcept {
    // Written byte by byte, lowest first, so neither the host's byte order nor the alignment of
    // `at` matters.
    for (int k = 0; k < 4; ++k) at[k] = static_cast<std::uint8_t>(value >> (8 * k));
}

// Converts n values one at a time. The sign follows From: an int8 of -1 stays -1, a uint8 of 255
// stays 255. Each goes out through memcpy because the output position need not be aligned for To.
template <class From, class To>
void widen(std::uint8_t* into, const void* from, std::int64_t n) noexcept {
    const auto* source = static_cast<const From*>(from);
    for (std::int64_t k = 0; k < n; ++k) {
        const To value = static_cast<To>(source[k]);
        std::memcpy(into + k * static_cast<std::int64_t>(sizeof(To)), &value, sizeof(To));
    }
}

void to_little_endian(std::uint8_t* values, std::uint64_t count, std::size_t width) noexcept {
    // Swaps each value in place on a big-endian host. On a little-endian one the values already
    // have the order of the format.
    if constexpr (std::endian::native == std::endian::big) {
        for (std::uint64_t k = 0; k < count; ++k) std::reverse(values + k * width, values + (k + 1) * width);
    } else {
        (void)values, (void)count, (void)width;
    }
}

}  // namespace

// A chunk size of 0 is raised to 1; with 0 the loop in add() would hold true for ever, even with
// no rows pending.
TableWriter::TableWriter(std::vector<ColumnPlan> plans, std::uint64_t chunk_size, Sink& sink)
    : plans_(std::move(plans)), chunk_size_(std::max<std::uint64_t>(chunk_size, 1)), sink_(sink) {}

// Writes the head of the table and has to run before add() and finish(), which append slices and
// the end marker to the same output. All names are checked before the first byte is produced.
tavo::Expected<void, Refusal> TableWriter::start() {
    std::vector<std::string> names;
    std::vector<ValueType> types;
    names.reserve(plans_.size());
    types.reserve(plans_.size());
    for (std::size_t c = 0; c < plans_.size(); ++c) {
        const std::string& name = plans_[c].name;
        if (!tavo::is_valid_utf8(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())) {
            return tavo::unexpected(value_refusal("the name of column " + std::to_string(c) + " is not valid UTF-8"));
        }
        names.push_back(name);
        types.push_back(plans_[c].type);
    }
    tavo::TavoWriter writer(out_);
    if (auto head = convert::write_table_head(writer, names, types); !head) {
        return tavo::unexpected(value_refusal(head.error()));
    }
    // Pushed out whatever its size, so an output that cannot be written to fails here, before any
    // rows are taken.
    return flush(true);
}

// What the writer later reads without checking: the batch's shape, every
// buffer it needs, the bounds of offsets, views and dictionary indices, and
// that strings are UTF-8.
tavo::Expected<void, Refusal> TableWriter::check_batch(const ArrowArray& batch) const {
    // A batch is a struct array with one child per planned column. The later code indexes children
    // by plan position, so the counts must agree.
    if (batch.length < 0 || batch.offset < 0 || batch.n_children != static_cast<std::int64_t>(plans_.size()) ||
        (batch.n_children > 0 && batch.children == nullptr)) {
        return tavo::unexpected(value_refusal("malformed Arrow batch: " + std::to_string(batch.n_children) +
                                              " columns where the schema has " + std::to_string(plans_.size())));
    }
    // Looks for rows that are null as a whole, which are recorded in the struct's own bitmap and
    // not in those of its columns.
    if (batch.n_buffers >= 1 && batch.buffers != nullptr) {
        if (const std::uint8_t* rows_valid = validity_of(batch)) {
            std::int64_t first_null = -1;
            for_each_clear_bit(rows_valid, batch.offset, batch.length, [&](std::int64_t k) {
                // Positions come in ascending order, so the first one seen is the lowest.
                if (first_null < 0) first_null = k;
            });
            if (first_null >= 0) {
                return tavo::unexpected(
                    value_refusal("row " + std::to_string(rows_added_ + static_cast<std::uint64_t>(first_null)) +
                                  " is null as a whole (a null struct): TAVO has invalid cells, not invalid rows; "
                                  "give its columns nulls instead"));
            }
        }
    }
    const std::int64_t rows = batch.length;
    for (std::size_t c = 0; c < plans_.size(); ++c) {
        const ColumnPlan& plan = plans_[c];
        const ArrowArray* column = batch.children[c];
        const auto malformed = [&](std::string_view what) {
            return tavo::unexpected(
                value_refusal("malformed Arrow array in " + column_label(plan, c) + ": " + std::string(what)));
        };
        // Slicing a struct array leaves its children whole, so a child must cover the struct's
        // offset as well: 100 rows at offset 50 need a child of at least 150. A null release
        // callback marks a child that was already released or moved away.
        if (column == nullptr || column->release == nullptr || column->offset < 0 ||
            column->length < batch.offset + rows || column->buffers == nullptr) {
            return malformed("it is missing or shorter than its batch");
        }
        // The two offsets add up: a child offset of 10 under a batch offset of 50 puts the first
        // row in slot 60.
        const std::int64_t first = column->offset + batch.offset;
        // Without rows no buffer is read, so the tests of buffers below would refuse empty batches
        // for no reason.
        if (rows == 0) continue;
        const std::uint8_t* valid = validity_of(*column);

        // The array whose items are read (the dictionary, for a dictionary
        // column) and the indices of the rows into it.
        const ArrowArray* items_array = column;
        if (plan.dictionary) {
            // A dictionary column itself has two buffers, validity and indices. The values are in
            // its dictionary, checked next.
            if (column->n_buffers != 2 || column->buffers[1] == nullptr || column->dictionary == nullptr ||
                column->dictionary->buffers == nullptr || column->dictionary->offset < 0 ||
                column->dictionary->length < 0) {
                return malformed("its dictionary or its indices are missing");
            }
            items_array = column->dictionary;
        }
        const Layout layout = plan.values;
        // Counts the validity bitmap too: offsets and bytes make three, a single values buffer
        // makes two. A View array has as many data buffers as it likes, so it needs at least
        // validity, views and the sizes at the end.
        const std::int64_t wanted_buffers = layout == Layout::Offsets32 || layout == Layout::Offsets64 ? 3 : 2;
        if (layout == Layout::View ? items_array->n_buffers < 3 : items_array->n_buffers != wanted_buffers) {
            return malformed("it has " + std::to_string(items_array->n_buffers) + " buffers");
        }
        // Starts at 1 because a missing validity bitmap just means no nulls. Buffer 2 of a View
        // layout is left to the check of each view, as it is needed only by items longer than 12
        // bytes.
        for (std::int64_t b = 1; b < std::min<std::int64_t>(items_array->n_buffers, 3); ++b) {
            const bool data_of_views = layout == Layout::View && b == 2;
            if (items_array->buffers[b] == nullptr && !data_of_views && items_array->length > 0) {
                return malformed("a buffer of its values is missing");
            }
        }
        // Binary columns of a Fixed layout go on, because they may be the values of a dictionary
        // whose indices still need checking. Bool is named here since its layout width is 0.
        if (layout == Layout::Bool || layout_width(layout) != 0 ||
            (layout == Layout::Fixed && plan.type == ValueType::Opaque128)) {
            continue;  // fixed-width values: nothing to bound
        }

        // Rows [first, first + rows) of the column name items of items_array:
        // for a dictionary the valid indices, checked against its length.
        const Items items(*items_array, layout, plan.width);
        // For a dictionary its values are checked once each, however many rows use them. A value
        // that no row uses is checked too, so bad text in it refuses the batch.
        const std::int64_t item_first = plan.dictionary ? items_array->offset : first;
        const std::int64_t item_count = plan.dictionary ? items_array->length : rows;
        const std::uint8_t* item_valid = plan.dictionary ? validity_of(*items_array) : valid;
        if (plan.dictionary) {
            for (std::int64_t k = 0; k < rows; ++k) {
                // The index under a null slot may be anything. It is skipped here, and
                // write_column() does not read it either.
                if (valid != nullptr && !bit_at(valid, first + k)) continue;
                const std::int64_t index = index_at(column->buffers[1], plan.indices, first + k);
                // An index equal to the count is already outside: three values allow 0 to 2.
                if (index < 0 || index >= item_count) {
                    return malformed("row " + std::to_string(rows_added_ + static_cast<std::uint64_t>(k)) +
                                     " has the dictionary index " + std::to_string(index) + " outside its " +
                                     std::to_string(item_count) + " values");
                }
            }
        }
        // The items of a Fixed layout are bounded by their width, and they map to Binary, so there
        // is no text to check.
        if (item_count == 0 || layout == Layout::Fixed) continue;
        const bool text = plan.type == ValueType::String;
        // Names the place in a message: a row of the whole input, or a position in the dictionary.
        const auto row_of = [&](std::int64_t k) {
            return plan.dictionary ? "dictionary value " + std::to_string(k)
                                   : "row " + std::to_string(rows_added_ + static_cast<std::uint64_t>(k));
        };
        const auto bad_text = [&](std::int64_t k) {
            return tavo::unexpected(value_refusal(column_label(plan, c) + " holds text that is not valid UTF-8 at " +
                                                  row_of(k) + "; cast it to binary to store its bytes as they are"));
        };
        if (layout == Layout::View) {
            // The last buffer of a View array holds the size in bytes of each data buffer.
            const auto* sizes = static_cast<const std::int64_t*>(items_array->buffers[items_array->n_buffers - 1]);
            const std::int64_t variadic = items_array->n_buffers - 3;
            for (std::int64_t k = 0; k < item_count; ++k) {
                // The view of a null slot may hold anything, so it must not be judged.
                if (item_valid != nullptr && !bit_at(item_valid, item_first + k)) continue;
                const char* view = static_cast<const char*>(items_array->buffers[1]) + 16 * (item_first + k);
                std::int32_t length, buffer, offset;
                std::memcpy(&length, view, 4);
                // For a short item these bytes are part of its text; both numbers are used below
                // only when the length is above 12.
                std::memcpy(&buffer, view + 8, 4);
                std::memcpy(&offset, view + 12, 4);
                // The buffer number is checked before it is used as an index. The end of the item
                // is added up in 64 bits, as an offset and a length near 2^31 would overflow 32.
                if (length < 0 || (length > 12 && (buffer < 0 || buffer >= variadic || offset < 0 ||
                                                   items_array->buffers[2 + buffer] == nullptr || sizes == nullptr ||
                                                   offset + std::int64_t{length} > sizes[buffer]))) {
                    return malformed("the view of " + row_of(k) + " is outside its buffers");
                }
                // Read after the bounds have passed, since at() follows the view without any test.
                const std::string_view item = items.at(item_first + k);
                if (text && !tavo::is_valid_utf8(reinterpret_cast<const std::uint8_t*>(item.data()), item.size())) {
                    return bad_text(k);
                }
            }
            continue;
        }
        // Offsets: they must not decrease, and the first is not negative.
        const auto offset_at = [&](std::int64_t i) -> std::int64_t {
            return layout == Layout::Offsets32 ? static_cast<const std::int32_t*>(items_array->buffers[1])[i]
                                               : static_cast<const std::int64_t*>(items_array->buffers[1])[i];
        };
        // In a slice the first offset need not be 0, only not negative.
        const std::int64_t start = offset_at(item_first);
        if (start < 0) return malformed("its first offset is negative");
        std::int64_t previous = start;
        // n items have n + 1 offsets, hence the <=. Null slots are included, because their offsets
        // bound their neighbours. As the first offset is not negative and none decreases, no
        // offset is negative and every length is at least 0.
        for (std::int64_t k = 1; k <= item_count; ++k) {
            const std::int64_t next = offset_at(item_first + k);
            if (next < previous) return malformed("its offsets decrease at " + row_of(k - 1));
            previous = next;
        }
        // Binary columns take any bytes, so the offsets are all there is to check.
        if (!text) continue;
        const auto* data = static_cast<const std::uint8_t*>(items_array->buffers[2]);
        const std::int64_t end = previous;
        // One scan of the whole range is possible only without null slots, whose bytes need not be
        // text.
        if (item_valid == nullptr && data != nullptr) {
            // All items at once: the whole is valid and no item starts inside
            // a character, so each item is valid by itself.
            bool whole = tavo::is_valid_utf8(data + start, static_cast<std::size_t>(end - start));
            for (std::int64_t k = 0; whole && k < item_count; ++k) {
                const std::int64_t at = offset_at(item_first + k);
                // A byte of the form 10xxxxxx continues a character. The bytes C3 A9 are valid as
                // a whole, but with the offsets 0, 1, 2 they are cut in two, and item 1 starts
                // with A9. An empty item at the very end starts at `end`, where there is no byte
                // to look at.
                if (at < end && (data[at] & 0xC0u) == 0x80u) whole = false;
            }
            if (whole) continue;
        }
        // Reached when there are nulls or the quick scan did not settle it. Testing item by item
        // finds the first bad one for the message.
        for (std::int64_t k = 0; k < item_count; ++k) {
            if (item_valid != nullptr && !bit_at(item_valid, item_first + k)) continue;
            const std::string_view item = items.at(item_first + k);
            if (!tavo::is_valid_utf8(reinterpret_cast<const std::uint8_t*>(item.data()), item.size())) {
                return bad_text(k);
            }
        }
    }
    return {};
}

// Takes the batch over. A refused or empty batch is released when this returns; others are held
// until their rows are written. Rows are gathered across batches, so slices have chunk_size_ rows
// however the input was cut.
tavo::Expected<void, Refusal> TableWriter::add(OwnedArray batch) {
    if (auto checked = check_batch(*batch.get()); !checked) return checked;
    const std::int64_t length = batch->length;
    // After the check, whose messages number the rows from the count before this batch.
    rows_added_ += static_cast<std::uint64_t>(length);
    if (length == 0) return {};
    // The batch is moved here, so its length was read beforehand.
    held_.push_back(Held{std::move(batch), length, 0});
    pending_ += static_cast<std::uint64_t>(length);
    // One batch may complete several slices: with a chunk size of 100 and 30 rows pending, 250
    // more give two slices and leave 80 pending.
    while (pending_ >= chunk_size_) {
        if (auto written = write_slice(chunk_size_); !written) return written;
    }
    return {};
}

tavo::Expected<WriteTotals, Refusal> TableWriter::finish() {
    // The rows left over make a last, shorter slice. An input without rows has no slice at all,
    // just the head and the end.
    if (pending_ > 0) {
        if (auto written = write_slice(pending_); !written) return tavo::unexpected(written.error());
    }
    tavo::TavoWriter writer(out_);
    (void)writer.write_section_id(tavo::SectionId::TableEnd);
    // The end marker is far smaller than a flush piece, so it goes out only because everything is
    // asked for.
    if (auto flushed = flush(true); !flushed) return tavo::unexpected(flushed.error());
    return totals_;
}

tavo::Expected<void, Refusal> TableWriter::flush(bool all) {
    // Unless `all` is set, output gathers until there is enough of it for one call of the sink.
    if (out_.empty() || (!all && out_.size() < kFlushBytes)) return {};
    if (auto written = sink_.write({out_.data(), out_.size()}); !written) return written;
    // Counted once the sink has taken the bytes, so the total leaves out output that failed.
    totals_.bytes += out_.size();
    out_.clear();
    return {};
}

// Writes the next `rows` rows as one slice. There must be that many pending: add() tests for it,
// and finish() passes the pending count itself.
tavo::Expected<void, Refusal> TableWriter::write_slice(std::uint64_t rows) {
    // Asked once per slice, so a request to stop takes effect between slices and not in the middle
    // of one.
    if (!sink_.proceed()) return tavo::unexpected(Refusal{Refusal::Kind::Stopped, "stopped", 0});
    segments_.clear();
    std::uint64_t left = rows;
    for (Held& held : held_) {
        if (left == 0) break;
        // A slice may span batches and a batch may span slices. With batches of 30 and 250 rows
        // and slices of 100, the first slice takes 30 and 70 rows, and the second starts at row 70
        // of the second batch.
        const std::int64_t take = static_cast<std::int64_t>(
            std::min<std::uint64_t>(left, static_cast<std::uint64_t>(held.length - held.used)));
        // The segment points at the batch inside held_, which stays put until all columns are
        // written.
        segments_.push_back(Segment{held.batch.get(), held.used, take});
        held.used += take;
        left -= static_cast<std::uint64_t>(take);
    }

    tavo::TavoWriter writer(out_);
    (void)writer.write_section_id(tavo::SectionId::TableSlice);
    if (auto r = writer.write_count(plans_.size(), TavoError(Kind::TooManyColumns)); !r) {
        return tavo::unexpected(write_refusal(r.error()));
    }
    for (std::size_t c = 0; c < plans_.size(); ++c) {
        if (auto written = write_column(c, segments_, rows); !written) return written;
        // Flushing between columns keeps the output buffer to about one flush piece plus one
        // column, rather than a whole slice.
        if (auto flushed = flush(false); !flushed) return flushed;
    }

    // Batches whose rows are all written go back to their producer.
    while (!held_.empty() && held_.front().used == held_.front().length) held_.pop_front();
    pending_ -= rows;
    totals_.rows += rows;
    totals_.slices += 1;
    return {};
}

// Writes a column in the order of the format: type and row count, values, properties. The invalid
// cells are found first, although they are written last, because the values of those cells are
// replaced by placeholders and must not be read as indices or offsets.
tavo::Expected<void, Refusal> TableWriter::write_column(std::size_t column, std::span<const Segment> segments,
                                                        std::uint64_t rows) {
    const ColumnPlan& plan = plans_[column];
    tavo::TavoWriter writer(out_);
    (void)writer.write_section_id(tavo::SectionId::ColumnSlice);
    if (auto r = writer.write_plain_array_header(plan.type, rows); !r) {
        return tavo::unexpected(write_refusal(r.error(), &plan, column));
    }

    // The invalid cells of the slice: null slots, and for a dictionary also
    // the rows whose dictionary value is null.
    bool any_invalid = false;
    bool segment_flagged = false;
    const auto flag = [&](std::uint64_t row) {
        // The bits are cleared at the first invalid cell, so a column without any costs nothing
        // here. Until then invalid_ may still hold the bits of an earlier column, and it must not
        // be read unless any_invalid is set.
        if (!any_invalid) {
            invalid_.assign(static_cast<std::size_t>((rows + 7) / 8), 0);
            any_invalid = true;
        }
        segment_flagged = true;
        // The format has the first row in the top bit: row 10 sets 0x20 in byte 1.
        invalid_[row >> 3] |= static_cast<std::uint8_t>(0x80u >> (row & 7));
    };
    // The row of the slice at which the current segment starts.
    std::uint64_t at = 0;
    segment_invalid_.assign(segments.size(), 0);
    for (std::size_t s = 0; s < segments.size(); ++s) {
        const Segment& segment = segments[s];
        segment_flagged = false;
        const ArrowArray& array = *segment.batch->children[column];
        // Three offsets add up: the child's own, the struct's, and the rows of the batch that
        // earlier slices used. For 10, 50 and 30 the first slot is 90.
        const std::int64_t first = array.offset + segment.batch->offset + segment.first;
        const std::uint8_t* valid = validity_of(array);
        // A bitmap may be present with no null in this range, which the count finds out by whole
        // words.
        if (valid != nullptr && count_clear_bits(valid, first, segment.rows) != 0) {
            for_each_clear_bit(valid, first, segment.rows,
                               [&](std::int64_t k) { flag(at + static_cast<std::uint64_t>(k)); });
        }
        if (plan.dictionary) {
            const ArrowArray& dictionary = *array.dictionary;
            if (const std::uint8_t* values_valid = validity_of(dictionary)) {
                for (std::int64_t k = 0; k < segment.rows; ++k) {
                    // A null row is flagged already, and its index may be out of range.
                    if (valid != nullptr && !bit_at(valid, first + k)) continue;
                    const std::int64_t index = index_at(array.buffers[1], plan.indices, first + k);
                    // A valid index can still point at a null value, which makes the cell invalid
                    // just as a null slot does.
                    if (!bit_at(values_valid, dictionary.offset + index)) flag(at + static_cast<std::uint64_t>(k));
                }
            }
        }
        // Kept per segment so that the loop over strings can leave out the test of each row where
        // a segment has no invalid cell.
        segment_invalid_[s] = segment_flagged ? 1 : 0;
        at += static_cast<std::uint64_t>(segment.rows);
    }

    // Bool takes a byte per cell in the output. A width of 0 marks strings and byte strings, which
    // go to the other branch.
    const std::size_t width = plan.type == ValueType::Bool ? 1 : tavo::element_width(plan.type);
    if (width != 0) {
        // Fixed-width values: copied (or widened) segment by segment, then
        // the placeholders written over the invalid cells.
        std::uint8_t* values = out_.grow(static_cast<std::size_t>(rows) * width);
        // `into` moves on with each segment, while `values` stays at the start for the byte order
        // and the placeholders. Both stay valid because the output buffer does not grow again
        // before they are done with.
        std::uint8_t* into = values;
        for (const Segment& segment : segments) {
            const ArrowArray& array = *segment.batch->children[column];
            const std::int64_t first = array.offset + segment.batch->offset + segment.first;
            const std::int64_t n = segment.rows;
            const void* source = array.buffers[1];
            const std::size_t source_width = layout_width(plan.values);
            // The only Fixed layout in this branch is that of Opaque128, hence 16. For Bool the
            // source width is 0 and `from` goes unused: that case counts in bits from `first`.
            const auto* from = static_cast<const std::uint8_t*>(source) +
                               first * static_cast<std::int64_t>(plan.values == Layout::Fixed ? 16 : source_width);
            switch (plan.values) {
                case Layout::Bool: {
                    // Seven bytes of bits at a time, each spread to eight bytes of 0 or 1.
                    const auto* bits = static_cast<const std::uint8_t*>(source);
                    for (std::int64_t done = 0; done < n; done += 56) {
                        const int step = static_cast<int>(std::min<std::int64_t>(56, n - done));
                        std::uint64_t word = load_bits(bits, first + done, step);
                        int k = 0;
                        // Eight cells per table lookup: a full step takes seven, and a last step
                        // of 20 bits takes two and leaves four bits to the loop below.
                        for (; k + 8 <= step; k += 8, word >>= 8) {
                            std::memcpy(into + done + k, &kSpreadBits[word & 0xFFu], 8);
                        }
                        for (; k < step; ++k, word >>= 1) into[done + k] = static_cast<std::uint8_t>(word & 1u);
                    }
                    break;
                }
                // Int is stored in 32 bits and Long in 64, so the narrower Arrow integers are
                // widened, each by its own signedness.
                case Layout::Int8: widen<std::int8_t, std::int32_t>(into, from, n); break;
                case Layout::UInt8: widen<std::uint8_t, std::int32_t>(into, from, n); break;
                case Layout::Int16: widen<std::int16_t, std::int32_t>(into, from, n); break;
                case Layout::UInt16: widen<std::uint16_t, std::int32_t>(into, from, n); break;
                case Layout::UInt32: widen<std::uint32_t, std::int64_t>(into, from, n); break;
                // In the remaining layouts the Arrow values are as wide as those of the output, so
                // they are copied as a block.
                default: std::memcpy(into, from, static_cast<std::size_t>(n) * width); break;
            }
            into += static_cast<std::size_t>(n) * width;
        }
        // Single bytes have no order, and an Opaque128 is a string of 16 bytes that is kept as it
        // came.
        if (width > 1 && plan.type != ValueType::Opaque128) to_little_endian(values, rows, width);
        // Arrow leaves the bytes under a null undefined. Writing zeros over them keeps the output
        // from depending on what the producer left there.
        if (any_invalid) {
            std::uint8_t* const placeholders = values;
            // The width is a template argument so that each memset has a constant size.
            const auto zero = [placeholders]<std::size_t kWidth>(std::uint64_t row) {
                std::memset(placeholders + row * kWidth, 0, kWidth);
            };
            switch (width) {
                case 1: for_each_flag(invalid_, rows, [&](std::uint64_t row) { zero.operator()<1>(row); }); break;
                case 4: for_each_flag(invalid_, rows, [&](std::uint64_t row) { zero.operator()<4>(row); }); break;
                case 8: for_each_flag(invalid_, rows, [&](std::uint64_t row) { zero.operator()<8>(row); }); break;
                // What is left is the width of 16, that of Opaque128.
                default: for_each_flag(invalid_, rows, [&](std::uint64_t row) { zero.operator()<16>(row); }); break;
            }
        }
    } else {
        // Strings and byte strings: the packed form, its total first.
        const TavoError too_long(plan.type == ValueType::String ? Kind::StringTooLong : Kind::BytesTooLong);
        // Calls f(item, readable) for every row in order: an invalid row's
        // item is empty, and `readable` is where its segment's items may be
        // read in whole 16-byte blocks (up to two per item). The loops are made per layout, and
        // test the invalid bits only in segments that have some.
        const auto for_each_item = [&](auto&& f) {
            // Runs on across segments, since invalid_ is numbered by the rows of the slice.
            std::uint64_t row = 0;
            for (std::size_t s = 0; s < segments.size(); ++s) {
                const Segment& segment = segments[s];
                const ArrowArray& array = *segment.batch->children[column];
                const std::int64_t first = array.offset + segment.batch->offset + segment.first;
                // Where the items lie: for a dictionary column `array` holds just the indices.
                const ArrowArray& holder = plan.dictionary ? *array.dictionary : array;
                const Items items(holder, plan.values, plan.width);
                const auto readable = items.readable(holder);
                const bool check = segment_invalid_[s] != 0;
                const auto run = [&]<Layout kLayout>() {
                    for (std::int64_t k = 0; k < segment.rows; ++k) {
                        // Tested before the index or the offsets are touched, because
                        // check_batch() did not check the index or the view of a null slot.
                        if (check && flag_at(invalid_, row + static_cast<std::uint64_t>(k))) {
                            f(std::string_view(), readable);
                        } else if (plan.dictionary) {
                            // The dictionary may be a slice itself, so its offset is added to the
                            // index.
                            f(items.template at<kLayout>(holder.offset +
                                                         index_at(array.buffers[1], plan.indices, first + k)),
                              readable);
                        } else {
                            f(items.template at<kLayout>(first + k), readable);
                        }
                    }
                };
                switch (plan.values) {
                    case Layout::Offsets32: run.template operator()<Layout::Offsets32>(); break;
                    case Layout::Offsets64: run.template operator()<Layout::Offsets64>(); break;
                    case Layout::View: run.template operator()<Layout::View>(); break;
                    default: run.template operator()<Layout::Fixed>(); break;
                }
                row += static_cast<std::uint64_t>(segment.rows);
            }
        };
        // The total precedes the items, so a first pass over the rows adds up the sizes and a
        // second one writes. Both use for_each_item and therefore see the same items.
        std::uint64_t total = 0;
        bool item_too_long = false;
        bool too_many = false;
        for_each_item([&](std::string_view item, auto) {
            // The loop cannot be left from in here, so after a failure the remaining calls do
            // nothing. This also stops the total from growing further.
            if (item_too_long || too_many) return;
            // Has to come before the cast to 32 bits below, which would cut a larger size down to
            // a wrong one.
            if (item.size() > tavo::kMaxCount) {
                item_too_long = true;
                return;
            }
            // An item takes its packed length and its bytes: 300 bytes count as 302.
            total += tavo::packed_int_size(static_cast<std::uint32_t>(item.size())) + item.size();
            if (total > tavo::kMaxCount) too_many = true;
        });
        if (item_too_long) return tavo::unexpected(write_refusal(too_long, &plan, column));
        if (too_many) return tavo::unexpected(write_refusal(TavoError(Kind::TooManyValuesInArray), &plan, column));
        // 32 bytes to spare past the end, for the last item's blocks.
        out_.reserve_extra(4 + static_cast<std::size_t>(total) + 32);
        // Grown after the reserve, so that the spare bytes lie behind the space counted as output.
        std::uint8_t* into = out_.grow(4 + static_cast<std::size_t>(total));
        // The total does not include its own four bytes.
        put_i32(into, static_cast<std::uint32_t>(total));
        into += 4;
        for_each_item([&](std::string_view item, std::pair<std::uintptr_t, std::uintptr_t> readable) {
            const std::size_t n = item.size();
            if (n < 0x80) {
                *into++ = static_cast<std::uint8_t>(n);
            } else {
                into = put_packed(into, static_cast<std::uint32_t>(n));
            }
            // Compared as integers, because item and range may belong to different buffers, and
            // ordering pointers into unrelated objects has no defined result.
            const auto at = reinterpret_cast<std::uintptr_t>(item.data());
            // A read of 32 bytes from the item must end inside the range. The test for >= 32 keeps
            // the subtraction from wrapping when the range is the empty {0, 0}. The empty item of
            // an invalid row has a null pointer and fails the comparison with the start of the
            // range.
            if (n <= 32 && at >= readable.first && readable.second >= 32 && at <= readable.second - 32) {
                // One or two blocks, whatever the length.
                std::memcpy(into, item.data(), 16);
                if (n > 16) std::memcpy(into + 16, item.data() + 16, 16);
            } else if (n != 0) {
                std::memcpy(into, item.data(), n);
            }
            // Moves by the length and not by the bytes copied. For an item of 5 bytes the block
            // wrote 11 too many; the next item writes over them, or they fall in the spare bytes
            // at the end.
            into += n;
        });
    }

    // The properties: "IsInvalid" when some cell is invalid, else none.
    if (auto r = writer.write_count(any_invalid ? 1 : 0, TavoError(Kind::TooManyProperties)); !r) {
        return tavo::unexpected(write_refusal(r.error(), &plan, column));
    }
    // The property count written above has to agree: 1 exactly when this block runs. The bits are
    // in the format's order already, as flag() set them.
    if (any_invalid) {
        (void)writer.write_name("IsInvalid");
        if (auto r = writer.write_bit_array(rows, {invalid_.data(), static_cast<std::size_t>((rows + 7) / 8)}); !r) {
            return tavo::unexpected(write_refusal(r.error(), &plan, column));
        }
    }
    return {};
}

}  // namespace tavo::from_arrow
