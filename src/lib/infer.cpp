#include "src/lib/infer.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/lib/text_forms.hpp"

namespace csvtavo {

tavo::ValueType infer_type(CellColumn cells, std::string_view region) noexcept {
    TypeInference inference;
    inference.read_ahead_within(region);
    inference.add(cells);
    return inference.type();
}

void TypeInference::read_ahead_within(std::string_view region) noexcept {
    constexpr std::size_t kMargins = text_detail::kReadBehind + text_detail::kReadAhead;
    if (region.size() < kMargins) {
        region_begin_ = UINTPTR_MAX;
        region_reach_ = 0;
        return;
    }
    region_begin_ = reinterpret_cast<std::uintptr_t>(region.data()) + text_detail::kReadBehind;
    region_reach_ = region.size() - kMargins;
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
        // A cell well inside the document takes the read-around forms, which
        // accept exactly what the view-bound ones do.
        const bool ahead = reinterpret_cast<std::uintptr_t>(cell.data()) - region_begin_ <= region_reach_;
        unsigned left = candidates_;
        if ((left & 1u) != 0 && !parse_bool(cell).has_value()) left &= ~1u;
        if ((left & 2u) != 0) {
            std::int32_t value;
            if (ahead ? text_detail::parse_integer_ahead<std::int32_t, 10>(cell, value)
                      : text_detail::parse_integer_into<std::int32_t, 10>(cell, value)) {
                candidates_ = left;
                continue;
            }
            left &= ~2u;
        }
        if ((left & 4u) != 0) {
            std::int64_t value;
            if (ahead ? text_detail::parse_integer_ahead<std::int64_t, 19>(cell, value)
                      : text_detail::parse_integer_into<std::int64_t, 19>(cell, value)) {
                candidates_ = left;
                continue;
            }
            left &= ~4u;
        }
        if ((left & 8u) != 0) {
            double value;
            if (!(ahead ? text_detail::parse_decimal_ahead(cell, value) : text_detail::parse_decimal_into(cell, value))) {
                left &= ~8u;
            }
        }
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
