#pragma once
// What a conversion tells about each output column: its name and type, and
// the cells it stored as empty or could not keep (stored as invalid).

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tavo/common/value_type.hpp"

namespace tavo::convert {

// The first few cells of a column stored as invalid are kept with their text.
inline constexpr std::size_t kFirstInvalidKept = 5;

// The cells of one column that did not become a valid value: the empty ones
// and those whose text the column's type does not accept (invalid).
struct CellCounts {
    std::uint64_t empty = 0;
    std::uint64_t invalid = 0;
    // The first invalid ones, in document order, as (record number, text): the
    // record number as a parse error counts it (the header is record 0).
    std::vector<std::pair<std::uint64_t, std::string>> first_invalid;

    bool any() const noexcept { return empty != 0 || invalid != 0; }
    // Adds the counts of cells that come after these in the document.
    void merge(const CellCounts& later) {
        empty += later.empty;
        invalid += later.invalid;
        for (const auto& cell : later.first_invalid) {
            if (first_invalid.size() >= kFirstInvalidKept) break;
            first_invalid.push_back(cell);
        }
    }
};

// One output column of a conversion.
struct ColumnReport {
    std::string name;
    tavo::ValueType type = tavo::ValueType::String;
    bool inferred = true;  // false: the type was given
    CellCounts cells;
};

// Every output column, in order.
using ConversionReport = std::vector<ColumnReport>;

// Adds each column's counts of `later` (one per column, or none) to `report`.
inline void merge_counts(ConversionReport& report, const std::vector<CellCounts>& later) {
    for (std::size_t c = 0; c < later.size() && c < report.size(); ++c) report[c].cells.merge(later[c]);
}

}  // namespace tavo::convert
