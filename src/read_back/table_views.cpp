// Parts of a decoded table: selected columns, cut slices, and names checked for export.
#include "src/read_back/table_views.hpp"

#include <bit>
#include <cstring>

#include "tavo/reader/byte_cursor.hpp"

namespace tavo::read_back {

namespace {

// Bits [begin, end) of a least-significant-first bit buffer, from bit 0.
tavo::AlignedBuffer cut_bits(const std::uint8_t* bits, std::uint32_t begin, std::uint32_t end) {
    const std::size_t n = end - begin;
    tavo::AlignedBuffer out((n + 7) / 8);
    std::uint8_t* dst = out.data();
    // An empty cut has no byte to fill, so neither buffer is touched.
    if (n == 0) return out;
    std::memset(dst, 0, out.size());
    if (begin % 8 == 0) {
        std::memcpy(dst, bits + begin / 8, (n + 7) / 8);
    } else {
        // Each output byte joins the top of one source byte to the bottom of the next. For bits
        // [3, 12), shift is 3, first 0 and last 1: output byte 0 is bits[0] >> 3 with bits[1] << 5
        // above it, and byte 1 is bits[1] >> 3 alone.
        const unsigned shift = begin % 8;
        const std::size_t first = begin / 8;
        const std::size_t last = (std::size_t{end} - 1) / 8;  // the last source byte with a wanted bit
        for (std::size_t i = 0; i < out.size(); ++i) {
            unsigned v = bits[first + i] >> shift;
            // Without the bound, a cut ending in the last source byte would read one byte past it.
            if (first + i + 1 <= last) v |= static_cast<unsigned>(bits[first + i + 1]) << (8 - shift);
            dst[i] = static_cast<std::uint8_t>(v);
        }
    }
    // Clears the bits past n in the last byte, since cut_rows counts set bits over whole bytes.
    // With n = 9 the mask is 0x01.
    if (n % 8) dst[out.size() - 1] &= static_cast<std::uint8_t>((1u << (n % 8)) - 1);
    return out;
}

// Copies elements [begin, end) in one of three layouts: packed bits for Bool, fixed-width
// elements, or, where the width is 0, bytes located by 32-bit offsets. The result owns its storage
// and points at nothing in the source array.
tavo::DecodedArray cut_array(const tavo::DecodedArray& a, std::uint32_t begin, std::uint32_t end) {
    tavo::DecodedArray out;
    out.encoding = a.encoding;
    out.type = a.type;
    out.count = end - begin;
    const std::size_t width = tavo::element_width(a.type);
    if (a.type == tavo::ValueType::Bool) {
        out.owned = cut_bits(a.values, begin, end);
        out.values = out.owned.data();
    } else if (width != 0) {
        out.owned = tavo::AlignedBuffer(std::size_t{out.count} * width);
        if (out.count) std::memcpy(out.owned.data(), a.values + std::size_t{begin} * width, out.owned.size());
        out.values = out.owned.data();
    } else {
        const std::int32_t* offsets = a.item_offsets();
        // Offsets are rebased so that the cut starts at 0. Cutting [1, 3) from offsets 0, 3, 3, 7,
        // 9 gives base 3, four bytes and the new offsets 0, 0, 4.
        const std::int32_t base = offsets[begin];
        const std::size_t bytes = static_cast<std::size_t>(offsets[end] - base);
        out.offsets = tavo::AlignedBuffer((std::size_t{out.count} + 1) * 4);
        auto* dst = reinterpret_cast<std::int32_t*>(out.offsets.data());
        // The bound is inclusive because n elements need n + 1 offsets; a cut of no rows still
        // gets its single 0.
        for (std::uint32_t i = 0; i <= out.count; ++i) dst[i] = offsets[begin + i] - base;
        out.owned = tavo::AlignedBuffer(bytes);
        if (bytes) std::memcpy(out.owned.data(), a.owned.data() + base, bytes);
    }
    return out;
}

}  // namespace

tavo::FileMetadata select_metadata(const tavo::FileMetadata& metadata,
                                   const std::optional<std::vector<std::uint32_t>>& columns) {
    if (!columns) return metadata;
    tavo::FileMetadata out;
    out.major = metadata.major;
    out.minor = metadata.minor;
    out.entries = metadata.entries;
    out.declarations = metadata.declarations;
    out.columns.reserve(columns->size());
    // An index out of range throws std::out_of_range; a repeated index repeats the column, and an
    // empty list gives no columns.
    for (const std::uint32_t j : *columns) out.columns.push_back(metadata.columns.at(j));
    return out;
}

tavo::DecodedSlice cut_rows(const tavo::DecodedSlice& slice, std::uint32_t begin, std::uint32_t end) {
    tavo::DecodedSlice out;
    out.rows = end - begin;
    // These three are carried over from the source slice as they are, not narrowed to the cut.
    out.begin = slice.begin;
    out.end = slice.end;
    out.decoded_bytes = slice.decoded_bytes;
    out.columns.resize(slice.columns.size());
    for (std::size_t j = 0; j < slice.columns.size(); ++j) {
        const tavo::DecodedColumnSlice& from = slice.columns[j];
        tavo::DecodedColumnSlice& to = out.columns[j];
        to.values = cut_array(from.values, begin, end);
        // An empty validity buffer stands for a column without invalid rows, so there is nothing
        // to cut or count.
        if (!from.validity.empty()) {
            tavo::AlignedBuffer validity = cut_bits(from.validity.data(), begin, end);
            std::uint64_t valid = 0;
            for (std::size_t i = 0; i < validity.size(); ++i)
                valid += static_cast<unsigned>(std::popcount(validity.data()[i]));
            // Set bits mark valid rows: 9 rows with 7 bits set leave 2 invalid. When none are
            // invalid, the buffer is dropped, which restores the empty form.
            to.invalid_count = static_cast<std::uint32_t>(out.rows - valid);
            if (to.invalid_count) to.validity = std::move(validity);
        }
        if (from.error_code) to.error_code = cut_array(*from.error_code, begin, end);
        if (from.has_replaced_value) to.has_replaced_value = cut_array(*from.has_replaced_value, begin, end);
        for (const tavo::DecodedProperty& p : from.other_properties) {
            // The full range makes this a deep copy through cut_array, sized by the property's own
            // count instead of the row count.
            to.other_properties.push_back(tavo::DecodedProperty{p.name, cut_array(p.value, 0, p.value.count)});
        }
    }
    return out;
}

std::optional<std::string> unexportable_name(const tavo::FileMetadata& metadata) {
    for (std::size_t j = 0; j < metadata.columns.size(); ++j) {
        const std::string& name = metadata.columns[j].name;
        if (name.find('\0') == std::string::npos) continue;
        // Each NUL becomes an underscore, so a three-character name of a, NUL and b is suggested
        // as a_b.
        std::string suggestion = name;
        for (char& c : suggestion)
            if (c == '\0') c = '_';
        return "column " + std::to_string(j) + " is named " + tavo::quoted(name) +
               ", and a name with a NUL character cannot go through the Arrow C interface (it would end at "
               "the NUL); give the columns names for the export with rename_columns(), e.g. "
               "rename_columns({" +
               tavo::quoted(name) + ": " + tavo::quoted(suggestion) + "})";
    }
    return std::nullopt;
}

}  // namespace tavo::read_back
