#pragma once
// The kind of a section, written as the third byte of its marker 91 4C id.

#include <cstdint>
#include <string_view>

namespace tavo {

enum class SectionId : std::uint8_t {
    FileHeader = 1,
    TableMetadata = 2,
    TableSlice = 3,
    ColumnSlice = 4,
    TableEnd = 5,
};

// The enumerator's name, e.g. "TableSlice".
std::string_view display_name(SectionId id) noexcept;

}  // namespace tavo
