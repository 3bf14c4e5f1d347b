// libFuzzer target of the format library's reader: any input either decodes or
// is refused with a FormatError whose offset lies inside the input; a decoded
// file's arrays are consistent (offsets rising within their bytes, bit arrays
// and values of the stated sizes) and every byte of them is read, so the
// sanitizers see any access beyond what was allocated or mapped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so a read past the input is caught.
    auto* copy = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(copy, data, size);
    tavo::TavoReader reader(copy, size);
    auto metadata = reader.read_metadata();
    if (!metadata) {
        if (metadata.error().offset > size) fail("metadata error offset past the input");
    } else {
        for (;;) {
            auto slice = reader.next_slice();
            if (!slice) {
                if (slice.error().offset > size) fail("slice error offset past the input");
                if (slice.error().reason.empty()) fail("error without a reason");
                break;
            }
            if (!*slice) {
                if (reader.position() != size) fail("decoded file does not end at the input's end");
                break;
            }
            const tavo::DecodedSlice& s = **slice;
            if (s.columns.size() != metadata->columns.size()) fail("column count differs from the metadata");
            for (std::size_t j = 0; j < s.columns.size(); ++j) {
                const tavo::DecodedColumnSlice& c = s.columns[j];
                if (c.values.count != s.rows) fail("rows differ within a slice");
                if (c.values.type != metadata->columns[j].data_type) fail("type differs from the declaration");
                check_array(c.values);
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
    std::free(copy);
    return 0;
}
