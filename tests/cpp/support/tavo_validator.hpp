#pragma once
// Structural check of a TAVO file: walks every section from the file header to
// the table end the way a reader would, and either returns the schema and the
// row counts or the first fault with the byte offset where it was found.
//
// Tests and fuzz targets use it as the oracle of well-formedness. It does not
// share code with the writer on purpose: a fault in the writer's framing must
// not be mirrored by the check.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavo/result.hpp"

namespace tavotest {

enum class Strictness {
    // What the format allows a producer to write: any table-level entries and
    // column declarations ("Name" and "DataType" among them, a column without
    // a value of its own taking the declared default), the three array
    // encodings with one value per run-length byte, any properties, UTF-8 in
    // every name and String value. Producer invariants still hold: equal row
    // counts in a slice, per-row properties of the slice's length, the
    // declared column count and value types. Leading properties named
    // "IsInvalid" (a bit array), "ErrorCode", "HasReplacedValue" (a bit array),
    // in that order, are the fixed per-row properties; any other property ends
    // them.
    Format,
    // What the CSV conversion writes and nothing else: the one entry
    // "TableColumns", the declarations "Name" and "DataType", column types
    // Bool/Int/Long/Double/String, plain value arrays, at most an "IsInvalid"
    // property with at least one bit set, zero placeholders for invalid rows,
    // "TableColumns" equal to the column count, "Name" and "DataType" declared
    // first, and no empty slice.
    Converter,
};

struct ColumnSchema {
    std::string name;
    std::uint8_t type = 0;  // the value type id from "DataType"; 0 when not declared

    bool operator==(const ColumnSchema&) const = default;
};

// One column's elements over all slices, when asked for, one per row whatever
// the array's encoding: the element bytes as stored (fixed width,
// little-endian; a Bool as the byte 00 or 01) or the string bytes, and the
// row's flag from "IsInvalid". Views into the validated file (or, for the
// elements of bit arrays, into constant storage).
struct ColumnCells {
    std::vector<std::string_view> elements;
    std::vector<bool> invalid;
};

struct TableSummary {
    std::vector<ColumnSchema> columns;
    std::vector<ColumnCells> cells;         // per column; empty unless collected
    std::vector<std::uint64_t> slice_rows;  // rows of each table slice, in file order
    std::uint64_t row_count = 0;            // sum of slice_rows
    std::uint64_t invalid_cells = 0;        // bits set in "IsInvalid" over all slices
};

struct Fault {
    std::size_t offset = 0;  // where the faulty item starts
    std::string message;

    std::string to_string() const;  // "byte 12: ..."
};

enum class Cells { Skip, Collect };

tavo::Expected<TableSummary, Fault> validate_tavo(std::span<const std::uint8_t> file,
                                                  Strictness strictness = Strictness::Converter,
                                                  Cells cells = Cells::Skip);

inline tavo::Expected<TableSummary, Fault> validate_tavo(std::string_view file,
                                                         Strictness strictness = Strictness::Converter,
                                                         Cells cells = Cells::Skip) {
    return validate_tavo(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()),
        strictness, cells);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace tavotest
