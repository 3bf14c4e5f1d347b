#pragma once
// Table slices as the reader hands them out: every value array in a form that
// columnar consumers take as it is.
//
//  - fixed-width kinds (Int, Long, Float, Double, the Opaque64 kinds, Opaque128):
//    `count` little-endian elements back to back, either in the file itself (a
//    plain array, read in place) or in `owned` (expanded runs, or a copy when the
//    file's bytes are not aligned to the element width and the reader was asked
//    for aligned values);
//  - Bool: one bit per element in `owned`, element i at bit i % 8 of byte i / 8
//    (least significant first), unused bits zero, whatever the array's encoding;
//  - String and Binary: the items back to back in `owned`, and in `offsets`
//    count + 1 int32 offsets (item i is [offsets[i], offsets[i + 1])).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavo/reader/aligned_buffer.hpp"
#include "tavo/reader/buffer_arena.hpp"
#include "tavo/common/value_type.hpp"

namespace tavo {

struct DecodedArray {
    ArrayEncoding encoding = ArrayEncoding::Plain;  // as found in the file
    ValueType type = ValueType::Bool;
    std::uint32_t count = 0;                        // elements it stands for
    const std::uint8_t* values = nullptr;           // fixed-width kinds and Bool
    AlignedBuffer owned;
    AlignedBuffer offsets;

    const std::int32_t* item_offsets() const noexcept {
        return reinterpret_cast<const std::int32_t*>(offsets.data());
    }
};

struct DecodedProperty {
    std::string name;
    DecodedArray value;
};

struct DecodedColumnSlice {
    DecodedArray values;
    // One bit per row, least significant first, 1 for a valid row; empty when no
    // row of the slice is flagged in its "IsInvalid" property.
    AlignedBuffer validity;
    std::uint32_t invalid_count = 0;
    std::optional<DecodedArray> error_code;          // "ErrorCode", one element per row
    std::optional<DecodedArray> has_replaced_value;  // "HasReplacedValue", Bool
    std::vector<DecodedProperty> other_properties;   // any further named arrays, in file order
};

// What the flag properties of one column slice count, whether or not its values
// were decoded.
struct ColumnCounts {
    std::uint32_t invalid = 0;        // rows flagged in "IsInvalid"
    std::uint32_t replaced = 0;       // rows set in "HasReplacedValue"
    bool has_error_code = false;      // the slice carries "ErrorCode"
    bool has_replaced_value = false;  // the slice carries "HasReplacedValue"
    std::size_t bytes = 0;            // the column slice's size in the file
};

struct DecodedSlice {
    std::uint32_t rows = 0;
    // The selected columns (TavoReader::select_columns), in the order selected;
    // by default every column, in file order.
    std::vector<DecodedColumnSlice> columns;
    // One per column of the file, selected or skipped, in file order.
    std::vector<ColumnCounts> counts;
    // The arena blocks the buffers of `columns` were carved from.
    std::vector<std::shared_ptr<const ArenaBlock>> memory;
    std::size_t decoded_bytes = 0;  // the file bytes of `columns`
    std::size_t begin = 0;  // offset of the slice's section marker
    std::size_t end = 0;    // offset just past its last byte
};

}  // namespace tavo
