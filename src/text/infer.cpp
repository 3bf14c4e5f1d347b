// infer_type: a column's value type from its sampled cells.
#include "src/text/infer.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/text/read_around_forms_ssse3.hpp"
#include "src/text/text_forms.hpp"

namespace tavo::text {
namespace {

// The numeric forms inference tries, read around the cell when `ahead`: the
// scalar ones, and the same with the digits converted by vector steps (which
// accept exactly the same texts) where the processor has SSSE3. One definition
// stamped out per instruction set, as each set's forms inline only into
// functions of that set: the SSSE3 ones are inlined by flattening, since an
// always-inline SSSE3 function cannot go into the loop template, which has no
// target attribute of its own.
#define TAVO_INFERENCE_FORMS(Name, attributes, integer_ahead, integer_within, decimal_ahead, decimal_within) \
    struct Name {                                                                                            \
        template <class Int, std::size_t MaxDigits>                                                          \
        attributes static bool integer_fits(std::string_view cell, bool ahead) noexcept {                    \
            Int value;                                                                                       \
            return ahead ? detail::integer_ahead<Int, MaxDigits>(cell, value)                                \
                         : detail::integer_within<Int, MaxDigits>(cell, value);                              \
        }                                                                                                    \
        attributes static bool decimal_fits(std::string_view cell, bool ahead) noexcept {                    \
            double value;                                                                                    \
            return ahead ? detail::decimal_ahead(cell, value) : detail::decimal_within(cell, value);         \
        }                                                                                                    \
    }

TAVO_INFERENCE_FORMS(ScalarForms, TAVO_ALWAYS_INLINE, parse_integer_ahead, parse_integer_into, parse_decimal_ahead,
                     parse_decimal_into);
#if TAVO_HAVE_SSSE3_FORMS
TAVO_INFERENCE_FORMS(Ssse3Forms, TAVO_TARGET_SSSE3, parse_integer_ahead_ssse3, parse_integer_outlined,
                     parse_decimal_ahead_ssse3, parse_decimal_outlined);
#endif
#undef TAVO_INFERENCE_FORMS

// Inference uses the SSSE3 forms where the processor has them.
bool ssse3_inference = has_ssse3();

// The candidates left once the `count` cells from `cell`, `stride` apart, are
// seen; `any` is set when one of them is non-empty. Stops at the first cell
// that leaves no candidate.
template <class Forms>
TAVO_ALWAYS_INLINE unsigned rule_out(const std::string_view* cell, std::size_t stride, std::size_t count,
                                     unsigned candidates, bool& any, ReadAroundRegion region) noexcept {
    bool seen = false;
    for (std::size_t i = 0; i < count && candidates != 0; ++i, cell += stride) {
        const std::string_view text = *cell;
        if (text.empty()) continue;
        seen = true;
        // Each numeric form accepts every text of the narrower ones: integer
        // text that fits Int fits Long, and integer text is decimal text. So
        // the first of Int, Long, Double that accepts the cell settles the
        // wider ones, and only a refusal needs the next form tried.
        // A cell well inside the document takes the read-around forms, which
        // accept exactly what the view-bound ones do.
        const bool ahead = region.holds(text.data());
        unsigned left = candidates;
        if ((left & 1u) != 0 && !parse_bool(text).has_value()) left &= ~1u;
        if ((left & 2u) != 0) {
            if (Forms::template integer_fits<std::int32_t, 10>(text, ahead)) {
                candidates = left;
                continue;
            }
            left &= ~2u;
        }
        if ((left & 4u) != 0) {
            if (Forms::template integer_fits<std::int64_t, 19>(text, ahead)) {
                candidates = left;
                continue;
            }
            left &= ~4u;
        }
        if ((left & 8u) != 0 && !Forms::decimal_fits(text, ahead)) left &= ~8u;
        candidates = left;
    }
    any = any || seen;
    return candidates;
}

[[gnu::noinline]] unsigned rule_out_scalar(const std::string_view* cell, std::size_t stride, std::size_t count,
                                           unsigned candidates, bool& any, ReadAroundRegion region) noexcept {
    return rule_out<ScalarForms>(cell, stride, count, candidates, any, region);
}

#if TAVO_HAVE_SSSE3_FORMS
// Flattened, so that the forms (SSSE3 code) are inlined into the loop.
[[gnu::noinline, gnu::flatten]] TAVO_TARGET_SSSE3 unsigned rule_out_ssse3(const std::string_view* cell,
                                                                         std::size_t stride, std::size_t count,
                                                                         unsigned candidates, bool& any,
                                                                         ReadAroundRegion region) noexcept {
    return rule_out<Ssse3Forms>(cell, stride, count, candidates, any, region);
}
#endif

}  // namespace

bool use_baseline_inference(bool baseline) noexcept {
    ssse3_inference = !baseline && has_ssse3();
    return ssse3_inference;
}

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
    if (candidates_ == 0 || cells.empty()) return;  // String already, or nothing to see
#if TAVO_HAVE_SSSE3_FORMS
    if (ssse3_inference) {
        candidates_ = rule_out_ssse3(cells.base(), cells.stride(), cells.size(), candidates_, any_, region_);
        return;
    }
#endif
    candidates_ = rule_out_scalar(cells.base(), cells.stride(), cells.size(), candidates_, any_, region_);
}

void ColumnTypes::read_ahead_within(std::string_view region) noexcept {
    for (TypeInference& column : columns_) column.read_ahead_within(region);
}

std::vector<tavo::ValueType> ColumnTypes::types() const {
    std::vector<tavo::ValueType> types(columns_.size());
    for (std::size_t c = 0; c < types.size(); ++c) types[c] = columns_[c].type();
    return types;
}

tavo::ValueType TypeInference::type() const noexcept {
    using tavo::ValueType;
    if (!any_ || candidates_ == 0) return ValueType::String;
    if ((candidates_ & 1u) != 0) return ValueType::Bool;
    if ((candidates_ & 2u) != 0) return ValueType::Int;
    if ((candidates_ & 4u) != 0) return ValueType::Long;
    return ValueType::Double;
}

}  // namespace tavo::text
