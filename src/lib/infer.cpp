#include "src/lib/infer.hpp"

#include <cstddef>
#include <string_view>

#include "src/lib/text_forms.hpp"

namespace csvtavo {
namespace {

// True when every non-empty cell passes `test`; stops at the first that fails.
// Reports through `any` whether there was a non-empty cell at all.
template <class Test>
bool every_candidate(CellColumn cells, Test test) noexcept {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const std::string_view cell = cells[i];
        if (cell.empty()) continue;
        if (!test(cell)) return false;
    }
    return true;
}

bool has_candidate(CellColumn cells) noexcept {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (!cells[i].empty()) return true;
    }
    return false;
}

}  // namespace

tavo::ValueType infer_type(CellColumn cells) noexcept {
    using tavo::ValueType;
    if (!has_candidate(cells)) return ValueType::String;
    if (every_candidate(cells, [](std::string_view c) { return parse_bool(c).has_value(); })) {
        return ValueType::Bool;
    }
    if (every_candidate(cells, [](std::string_view c) { return parse_int32(c).has_value(); })) {
        return ValueType::Int;
    }
    if (every_candidate(cells, [](std::string_view c) { return parse_int64(c).has_value(); })) {
        return ValueType::Long;
    }
    if (every_candidate(cells,
                        [](std::string_view c) { return parse_decimal_double(c).has_value(); })) {
        return ValueType::Double;
    }
    return ValueType::String;
}

}  // namespace csvtavo
