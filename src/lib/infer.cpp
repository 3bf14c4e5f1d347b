#include "src/lib/infer.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/lib/text_forms.hpp"

namespace csvtavo {
namespace {

// Whether the cell has the form, read around it when `ahead`.
template <class Int, std::size_t MaxDigits>
TAVO_ALWAYS_INLINE bool integer_fits(std::string_view cell, bool ahead) noexcept {
    Int value;
    return ahead ? text_detail::parse_integer_ahead<Int, MaxDigits>(cell, value)
                 : text_detail::parse_integer_into<Int, MaxDigits>(cell, value);
}

TAVO_ALWAYS_INLINE bool decimal_fits(std::string_view cell, bool ahead) noexcept {
    double value;
    return ahead ? text_detail::parse_decimal_ahead(cell, value) : text_detail::parse_decimal_into(cell, value);
}

}  // namespace

tavo::ValueType infer_type(CellColumn cells, std::string_view region) noexcept {
    TypeInference inference;
    inference.read_ahead_within(region);
    inference.add(cells);
    return inference.type();
}

void TypeInference::read_ahead_within(std::string_view region) noexcept {
    region_ = ReadAroundRegion(region);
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
        const bool ahead = region_.holds(cell.data());
        unsigned left = candidates_;
        if ((left & 1u) != 0 && !parse_bool(cell).has_value()) left &= ~1u;
        if ((left & 2u) != 0) {
            if (integer_fits<std::int32_t, 10>(cell, ahead)) {
                candidates_ = left;
                continue;
            }
            left &= ~2u;
        }
        if ((left & 4u) != 0) {
            if (integer_fits<std::int64_t, 19>(cell, ahead)) {
                candidates_ = left;
                continue;
            }
            left &= ~4u;
        }
        if ((left & 8u) != 0 && !decimal_fits(cell, ahead)) left &= ~8u;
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
