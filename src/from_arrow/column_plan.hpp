#pragma once
// How each field of an Arrow schema becomes a TAVO column: its value type, and
// the layout its values arrive in. The mapping is the reader's export read
// backwards:
//
//   boolean                                  Bool
//   int8, int16, int32, uint8, uint16        Int
//   int64, uint32                            Long
//   float32                                  Float
//   float64                                  Double
//   utf8, large_utf8, utf8_view              String
//   binary, large_binary, binary_view,
//   fixed_size_binary(n) for n other than 16 Binary
//   fixed_size_binary(16)                    Opaque128
//   uint64 whose field metadata names one of
//   Opaque64A-D under "tavo.value_type"      that type
//   a dictionary of strings (of binaries)    String (Binary)
//
// Any other field is refused with a message that names the column, its Arrow
// type and a cast that would make it storable.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/read_back/arrow_c_abi.hpp"
#include "tavo/common/value_type.hpp"
#include "tavo/result.hpp"

namespace tavo::from_arrow {

// The physical layout of an Arrow array's values (or of a dictionary's indices).
enum class Layout : std::uint8_t {
    Bool,  // bits, least significant first
    Int8,
    UInt8,
    Int16,
    UInt16,
    Int32,
    UInt32,
    Int64,
    UInt64,
    Float32,
    Float64,
    Offsets32,  // utf8, binary: int32 offsets, then the bytes
    Offsets64,  // large_utf8, large_binary: int64 offsets
    View,       // utf8_view, binary_view: 16-byte views and data buffers
    Fixed,      // fixed_size_binary(width)
};

struct ColumnPlan {
    std::string name;
    tavo::ValueType type;
    Layout values;            // of the column, or of its dictionary
    bool dictionary = false;  // the column holds indices into a dictionary
    Layout indices = Layout::Int32;
    std::int32_t width = 0;  // bytes per value of a Fixed layout
};

// Why a write stopped. Type: a column TAVO cannot store (TypeError); Value:
// data the format cannot hold or a malformed Arrow array (ValueError); Io: the
// output failed, with the system's error number; Stopped: the caller asked to
// stop (its reason is the caller's own).
struct Refusal {
    enum class Kind : std::uint8_t { Type, Value, Io, Stopped };
    Kind kind = Kind::Value;
    std::string message;
    int error_number = 0;
};

// The plan of every field of a schema of record batches (a struct, format
// "+s"), in field order; a refusal of Kind::Type for the first field that has
// no TAVO type, or for a schema that is not a struct.
tavo::Expected<std::vector<ColumnPlan>, Refusal> plan_columns(const ArrowSchema& schema);

// The value of `key` in an Arrow metadata block (an int32 pair count, then per
// pair an int32 length and the key, an int32 length and the value, in native
// byte order), or an empty view when the block (null: none) has no such key.
std::string_view metadata_value(const char* metadata, std::string_view key) noexcept;

// A readable name of the Arrow type a format string stands for, such as
// "timestamp[us, tz=UTC]" or "list<int64>".
std::string describe_format(const ArrowSchema& schema);

}  // namespace tavo::from_arrow
