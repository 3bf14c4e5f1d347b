#include "src/lib/infer.hpp"

#include <cstddef>
#include <string_view>

#include "src/lib/text_forms.hpp"

namespace csvtavo {

tavo::ValueType infer_type(CellColumn cells) noexcept {
    TypeInference inference;
    inference.add(cells);
    return inference.type();
}

void TypeInference::add(CellColumn cells) noexcept {
    for (std::size_t i = 0; i < cells.size() && candidates_ != 0; ++i) {
        const std::string_view cell = cells[i];
        if (cell.empty()) continue;
        any_ = true;
        // Each numeric form accepts every text of the narrower ones: integer
        // text that fits Int fits Long, and integer text is decimal text. So
        // the first of Int, Long, Double that accepts the cell settles the
        // wider ones, and only a refusal needs the next form tried.
        unsigned left = candidates_;
        if ((left & 1u) != 0 && !parse_bool(cell).has_value()) left &= ~1u;
        if ((left & 2u) != 0) {
            if (parse_int32(cell).has_value()) {
                candidates_ = left;
                continue;
            }
            left &= ~2u;
        }
        if ((left & 4u) != 0) {
            if (parse_int64(cell).has_value()) {
                candidates_ = left;
                continue;
            }
            left &= ~4u;
        }
        if ((left & 8u) != 0 && !parse_decimal_double(cell).has_value()) left &= ~8u;
        candidates_ = left;
    }
}

tavo::ValueType TypeInference::type() const noexcept {
    using tavo::ValueType;
    if (!any_ || candidates_ == 0) return ValueType::String;
    if ((candidates_ & 1u) != 0) return ValueType::Bool;
    if ((candidates_ & 2u) != 0) return ValueType::Int;
    if ((candidates_ & 4u) != 0) return ValueType::Long;
    return ValueType::Double;
}

}  // namespace csvtavo
