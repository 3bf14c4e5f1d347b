#pragma once
// Parts of a decoded table: some of its columns, other names for them, some of
// a slice's rows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavo/reader/decoded_slice.hpp"
#include "tavo/reader/file_metadata.hpp"

namespace tavo::read_back {

// The metadata with only these columns (indices into metadata.columns), in this
// order; all of them for nothing.
tavo::FileMetadata select_metadata(const tavo::FileMetadata& metadata,
                                   const std::optional<std::vector<std::uint32_t>>& columns);

// Rows [begin, end) of a slice (begin <= end <= slice.rows), copied: the arrays
// of every column, its validity, "ErrorCode" and "HasReplacedValue" cut to
// them; further properties, which need not have one element a row, copied
// whole. `counts` is left empty, as it may count skipped columns.
tavo::DecodedSlice cut_rows(const tavo::DecodedSlice& slice, std::uint32_t begin, std::uint32_t end);

// The text of the refusal when a column's name cannot go through the Arrow C
// interface, whose names end at their first NUL byte: the first such column,
// named with the way to rename it; nothing when every name can go.
std::optional<std::string> unexportable_name(const tavo::FileMetadata& metadata);

}  // namespace tavo::read_back
