// The names of the section kinds.
#include "tavo/section_id.hpp"

namespace tavo {

std::string_view display_name(SectionId id) noexcept {
    switch (id) {
        case SectionId::FileHeader: return "FileHeader";
        case SectionId::TableMetadata: return "TableMetadata";
        case SectionId::TableSlice: return "TableSlice";
        case SectionId::ColumnSlice: return "ColumnSlice";
        case SectionId::TableEnd: return "TableEnd";
    }
    // Not an enumerator: only a reader meets such a byte, and it reports it with
    // InvalidSectionId instead, so there is no name to give.
    return "";
}

}  // namespace tavo
