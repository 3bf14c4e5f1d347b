// libFuzzer target of the format library's reader: any input either decodes or
// is refused with a FormatError whose offset lies inside the input; a decoded
// file's arrays are consistent (offsets rising within their bytes, bit arrays
// and values of the stated sizes) and every byte of them is read, so the
// sanitizers see any access beyond what was allocated or mapped. The input is
// read a second time with a projection (some columns, in an order the input's
// last byte picks, the others skipped): it must hold the same of its own
// arrays, and when the whole file decodes, the projected read must too, with
// the same rows and the same selected columns.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "tavo/reader/tavo_reader.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    __builtin_printf("tavo_reader_fuzz: %s\n", what);
    std::abort();
}

volatile std::uint8_t g_sink;

void touch(const std::uint8_t* p, std::size_t n) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < n; ++i) x ^= p[i];
    g_sink = x;
}

void check_array(const tavo::DecodedArray& a) {
    const std::size_t width = tavo::element_width(a.type);
    if (a.type == tavo::ValueType::Bool) {
        touch(a.values, (std::size_t{a.count} + 7) / 8);
    } else if (width != 0) {
        touch(a.values, std::size_t{a.count} * width);
    } else {
        const std::int32_t* off = a.item_offsets();
        if (off[0] != 0) fail("first offset is not 0");
        for (std::uint32_t i = 0; i < a.count; ++i)
            if (off[i + 1] < off[i]) fail("offsets go down");
        if (static_cast<std::size_t>(off[a.count]) > a.owned.size()) fail("offsets run past the items");
        touch(a.owned.data(), static_cast<std::size_t>(off[a.count]));
    }
}

// The columns a projection picks from n, by `seed`: each kept or not, then
// turned round or rotated.
std::vector<std::uint32_t> projection(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint32_t> out;
    for (std::size_t j = 0; j < n; ++j)
        if ((seed >> (j % 7)) & 1) out.push_back(static_cast<std::uint32_t>(j));
    if (seed & 0x80) std::reverse(out.begin(), out.end());
    else if (!out.empty()) std::rotate(out.begin(), out.begin() + (seed % out.size()), out.end());
    return out;
}

struct Summary {
    bool ok = false;
    std::vector<std::uint32_t> rows;               // per slice
    std::vector<std::vector<std::uint64_t>> sums;  // per slice, per column decoded: a digest of its arrays
};

std::uint64_t digest(const tavo::DecodedArray& a) {
    std::uint64_t h = a.count * 1000003u + static_cast<unsigned>(a.type);
    auto mix = [&h](const std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
    };
    const std::size_t width = tavo::element_width(a.type);
    if (a.type == tavo::ValueType::Bool) mix(a.values, (std::size_t{a.count} + 7) / 8);
    else if (width != 0) mix(a.values, std::size_t{a.count} * width);
    else mix(a.owned.data(), static_cast<std::size_t>(a.item_offsets()[a.count]));
    return h;
}

// Reads every slice of the file with `columns` selected (nothing: all),
// checking what the reader hands out.
Summary read_file(const std::uint8_t* copy, std::size_t size,
                  const std::optional<std::vector<std::uint32_t>>& columns) {
    Summary out;
    tavo::TavoReader reader(copy, size);
    auto metadata = reader.read_metadata();
    if (!metadata) {
        if (metadata.error().offset > size) fail("metadata error offset past the input");
        return out;
    }
    if (columns && !reader.select_columns(*columns)) fail("a valid projection was refused");
    const std::size_t ncolumns = columns ? columns->size() : metadata->columns.size();
    for (;;) {
        auto slice = reader.next_slice();
        if (!slice) {
            if (slice.error().offset > size) fail("slice error offset past the input");
            if (slice.error().reason.empty()) fail("error without a reason");
            return out;
        }
        if (!*slice) {
            if (reader.position() != size) fail("decoded file does not end at the input's end");
            out.ok = true;
            return out;
        }
        const tavo::DecodedSlice& s = **slice;
        if (s.columns.size() != ncolumns) fail("column count differs from the selection");
        if (s.counts.size() != metadata->columns.size()) fail("counts differ from the column count");
        out.rows.push_back(s.rows);
        out.sums.emplace_back();
        for (std::size_t k = 0; k < s.columns.size(); ++k) {
            const std::size_t j = columns ? (*columns)[k] : k;
            const tavo::DecodedColumnSlice& c = s.columns[k];
            if (c.values.count != s.rows) fail("rows differ within a slice");
            if (c.values.type != metadata->columns[j].data_type) fail("type differs from the declaration");
            if (c.invalid_count != s.counts[j].invalid) fail("invalid count differs from the slice's counts");
            check_array(c.values);
            out.sums.back().push_back(digest(c.values) + c.invalid_count);
            if (!c.validity.empty()) {
                if (c.invalid_count == 0 || c.invalid_count > s.rows) fail("invalid count out of range");
                touch(c.validity.data(), (std::size_t{s.rows} + 7) / 8);
            }
            if (c.error_code) check_array(*c.error_code);
            if (c.has_replaced_value) check_array(*c.has_replaced_value);
            for (const auto& p : c.other_properties) check_array(p.value);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so a read past the input is caught.
    auto* copy = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(copy, data, size);
    const Summary full = read_file(copy, size, std::nullopt);
    tavo::TavoReader head(copy, size);
    auto metadata = head.read_metadata();
    if (metadata) {
        const auto columns = projection(metadata->columns.size(), size ? data[size - 1] : 0);
        const Summary part = read_file(copy, size, columns);
        if (full.ok) {
            if (!part.ok) fail("a projection of a valid file failed");
            if (part.rows != full.rows) fail("a projection has other row counts");
            for (std::size_t i = 0; i < full.sums.size(); ++i) {
                for (std::size_t k = 0; k < columns.size(); ++k) {
                    if (part.sums[i][k] != full.sums[i][columns[k]]) fail("a projected column differs");
                }
            }
        }
    }
    std::free(copy);
    return 0;
}
