#pragma once
// Values and value arrays: the elements of one Object in the table metadata, and
// the plain, run-length and bit arrays of the table slices.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tavo/object.hpp"
#include "tavo/reader/byte_cursor.hpp"
#include "tavo/reader/decoded_slice.hpp"

namespace tavo {

struct ReadOptions {
    // Copy fixed-width values whose bytes in the file are not aligned to their
    // width, so that every handed-out array is naturally aligned. When false,
    // plain arrays are always read in place.
    bool align_values = true;
};

// One value in its unpacked form: fixed-width elements as they are, a String or
// Binary as an i32 length and its bytes. Failure texts name `what`.
bool read_scalar(ByteCursor& cursor, ValueType type, std::string_view what, std::optional<Object>* out);

// One value array, with its encoding and type bytes. The buffers it builds come
// from `arena` when there is one (whose blocks must then outlive `out`).
bool read_value_array(ByteCursor& cursor, std::string_view what, const ReadOptions& options,
                      DecodedArray* out, BufferArena* arena = nullptr);

}  // namespace tavo
