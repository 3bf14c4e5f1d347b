#pragma once
// Values and value arrays: the elements of one Object in the table metadata, and
// the plain, run-length and bit arrays of the table slices.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tavo/object.hpp"
#include "tavo/reader/buffer_arena.hpp"
#include "tavo/reader/byte_cursor.hpp"
#include "tavo/reader/decoded_slice.hpp"

namespace tavo {

struct ReadOptions {
    // Copy fixed-width values whose bytes in the file are not aligned to their
    // width, so that every handed-out array is naturally aligned. When false,
    // plain arrays are always read in place.
    bool align_values = true;
    // The size of the blocks a reader's output buffers are carved from: what a
    // reader may hold beyond the slices still in use.
    std::size_t arena_block_size = BufferArena::kBlockSize;
    // Whether those blocks ask for huge pages.
    bool arena_huge_pages = true;
};

// One value in its unpacked form: fixed-width elements as they are, a String or
// Binary as an i32 length and its bytes. Failure texts name `what`.
bool read_scalar(ByteCursor& cursor, ValueType type, std::string_view what, std::optional<Object>* out);

// One value array, with its encoding and type bytes. The buffers it builds come
// from `arena` when there is one (whose blocks must then outlive `out`).
bool read_value_array(ByteCursor& cursor, std::string_view what, const ReadOptions& options,
                      DecodedArray* out, BufferArena* arena = nullptr);

// A value array passed over without decoding it: its header is read and checked
// (encoding, type id, counts not negative, a bit array typed Bool, a run-length
// array with as many values as run-length bytes, a packed string region no
// smaller than its item count) and the bytes it states are checked to be there,
// but nothing inside them is looked at.
struct SkippedArray {
    ArrayEncoding encoding = ArrayEncoding::Plain;
    ValueType type = ValueType::Bool;
    std::uint32_t count = 0;             // elements it stands for
    const std::uint8_t* bits = nullptr;  // a bit array's bytes in the file (first flag in the top bit)
};

bool skip_value_array(ByteCursor& cursor, std::string_view what, SkippedArray* out);

}  // namespace tavo
