// Column type inference from the sampled cells of one column.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "src/text/infer.hpp"
#include "src/text/text_forms.hpp"

namespace {

using tavo::text::CellColumn;
using tavo::text::infer_type;
using tavo::ValueType;

ValueType infer(const std::vector<std::string>& cells) {
    std::vector<std::string_view> views(cells.begin(), cells.end());
    return infer_type(CellColumn(views.data(), views.size()));
}

const char* name(ValueType t) {
    switch (t) {
        case ValueType::Bool: return "Bool";
        case ValueType::Int: return "Int";
        case ValueType::Long: return "Long";
        case ValueType::Float: return "Float";
        case ValueType::Double: return "Double";
        case ValueType::String: return "String";
        default: return "other";
    }
}

struct InferCase {
    std::vector<std::string> cells;
    ValueType expected;
};

std::string show(const std::vector<std::string>& cells) {
    std::string s = "[";
    for (const auto& c : cells) s += "\"" + c + "\" ";
    return s + "]";
}

TEST(InferType, Table) {
    const std::vector<InferCase> cases = {
        // No candidates at all.
        {{}, ValueType::String},
        {{""}, ValueType::String},
        {{"", "", ""}, ValueType::String},
        // Empty cells are left out; white space is not.
        {{"", "5", ""}, ValueType::Int},
        {{"true", ""}, ValueType::Bool},
        {{"5", "  "}, ValueType::String},
        {{" "}, ValueType::String},
        // Boolean texts.
        {{"TRUE", "false", " True "}, ValueType::Bool},
        {{"true\xE3\x80\x80", "\xC2\xA0" "FALSE"}, ValueType::Bool},
        {{"1", "0"}, ValueType::Int},
        {{"true", "1"}, ValueType::String},
        {{"1", "true"}, ValueType::String},
        {{"yes", "no"}, ValueType::String},
        // Integer widths.
        {{"2147483647", "-2147483648"}, ValueType::Int},
        {{"2147483647", "-2147483648", "2147483648"}, ValueType::Long},
        {{"2147483647", "-2147483648", "-2147483649"}, ValueType::Long},
        {{"2147483648", "1"}, ValueType::Long},
        {{"9223372036854775807"}, ValueType::Long},
        {{"-9223372036854775808", "0"}, ValueType::Long},
        {{"9223372036854775808"}, ValueType::Double},
        {{"1", "9223372036854775808"}, ValueType::Double},
        {{"+5", "007"}, ValueType::Int},
        {{"-0"}, ValueType::Int},
        {{"+"}, ValueType::String},
        {{"-"}, ValueType::String},
        {{"+-5"}, ValueType::String},
        {{"--5"}, ValueType::String},
        {{"5-"}, ValueType::String},
        {{" 5"}, ValueType::String},
        {{"5 "}, ValueType::String},
        // Decimal texts.
        {{"1", "2.5"}, ValueType::Double},
        {{"2.5", "1"}, ValueType::Double},
        {{".5"}, ValueType::Double},
        {{"5."}, ValueType::Double},
        {{"1e3"}, ValueType::Double},
        {{"-1E-3"}, ValueType::Double},
        {{"1,5"}, ValueType::String},
        {{"1_000"}, ValueType::String},
        {{"0x10"}, ValueType::String},
        {{"1e"}, ValueType::String},
        {{"."}, ValueType::String},
        {{"nan", "NaN", "-inf", "Infinity"}, ValueType::Double},
        {{"nan(1)"}, ValueType::String},
        {{"infinit"}, ValueType::String},
        {{"1e400"}, ValueType::Double},
        {{"1e-400"}, ValueType::Double},
        {{"1", "1e400", "-0"}, ValueType::Double},
        // One failing candidate decides, wherever it stands.
        {{"5", "x"}, ValueType::String},
        {{"x", "5"}, ValueType::String},
        {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "x"}, ValueType::String},
        {{"1.5", "2", "inf", "", "-"}, ValueType::String},
        // Inference never chooses Float.
        {{"1.5f"}, ValueType::String},
        {{"3.4028235e38", "1.1754944e-38"}, ValueType::Double},
    };
    for (const InferCase& c : cases) {
        EXPECT_EQ(infer(c.cells), c.expected)
            << show(c.cells) << " gave " << name(infer(c.cells)) << ", expected "
            << name(c.expected);
    }
}

// The view walks one column of row-major storage; neighbouring columns must
// not leak into the decision.
TEST(InferType, StridedColumnOfRowMajorRows) {
    // Three rows of three columns: Int, Bool, String.
    const std::vector<std::string_view> rows = {"1",  "true",  "a",  //
                                                "",   "False", "",   //
                                                "-7", "",      "b"};
    EXPECT_EQ(infer_type(CellColumn(rows.data() + 0, 3, 3)), ValueType::Int);
    EXPECT_EQ(infer_type(CellColumn(rows.data() + 1, 3, 3)), ValueType::Bool);
    EXPECT_EQ(infer_type(CellColumn(rows.data() + 2, 3, 3)), ValueType::String);
    // Only the first row of the sample (sample of one row).
    const std::vector<std::string_view> sampled = {"5", "abc"};
    EXPECT_EQ(infer_type(CellColumn(sampled.data(), 1)), ValueType::Int);
    EXPECT_EQ(infer_type(CellColumn(sampled.data(), 2)), ValueType::String);
}

// The rule as stated, every form tried on every non-empty cell.
ValueType infer_by_every_form(const std::vector<std::string_view>& cells) {
    bool any = false, is_bool = true, is_int = true, is_long = true, is_double = true;
    for (const std::string_view cell : cells) {
        if (cell.empty()) continue;
        any = true;
        is_bool = is_bool && tavo::text::parse_bool(cell).has_value();
        is_int = is_int && tavo::text::parse_int32(cell).has_value();
        is_long = is_long && tavo::text::parse_int64(cell).has_value();
        is_double = is_double && tavo::text::parse_decimal_double(cell).has_value();
    }
    if (!any) return ValueType::String;
    if (is_bool) return ValueType::Bool;
    if (is_int) return ValueType::Int;
    if (is_long) return ValueType::Long;
    if (is_double) return ValueType::Double;
    return ValueType::String;
}

// Inference skips the wider forms once a narrower one accepts a cell; on
// generated columns, fed in batches of any size, it still decides as trying
// every form does.
TEST(TypeInference, AgreesWithEveryFormTriedOnGeneratedColumns) {
    static const std::vector<std::string> atoms = {
        "", "0", "7", "-", "+", ".", "e", "E-", " ", "\xC2\xA0", "2147483647", "2147483648",
        "9223372036854775807", "9223372036854775808", "true", "False", "nan", "inf", "x", "5"};
    std::mt19937_64 rng(8125);
    int counts[5] = {};
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::string> cells(1 + rng() % 12);
        // Columns mostly of one kind of atom, so that every type is reached.
        const std::size_t kind = rng() % atoms.size();
        for (std::string& cell : cells) {
            const int parts = rng() % 3 == 0 ? static_cast<int>(1 + rng() % 2) : 0;
            cell = rng() % 4 != 0 ? atoms[kind] : "";
            for (int k = 0; k < parts; ++k) cell += atoms[rng() % 3 == 0 ? rng() % atoms.size() : 1 + rng() % 2];
        }
        std::vector<std::string_view> views(cells.begin(), cells.end());
        tavo::text::TypeInference inference;
        for (std::size_t first = 0; first < views.size();) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 4, views.size() - first);
            inference.add(CellColumn(views.data() + first, n));
            first += n;
        }
        const ValueType expected = infer_by_every_form(views);
        ASSERT_EQ(inference.type(), expected) << show(cells);
        ASSERT_EQ(infer_type(CellColumn(views.data(), views.size())), expected) << show(cells);
        switch (expected) {
            case ValueType::Bool: ++counts[0]; break;
            case ValueType::Int: ++counts[1]; break;
            case ValueType::Long: ++counts[2]; break;
            case ValueType::Double: ++counts[3]; break;
            default: ++counts[4]; break;
        }
    }
    // Every outcome is reached, often.
    for (const int count : counts) EXPECT_GT(count, 200);
}

// Cells inside the document are tried with the read-around forms, which see
// the neighbouring cells' digits around each one; the first and last cells
// sit at the document's edges. Every column decides as the view-bound rule.
TEST(TypeInference, ReadAroundDecidesAsWithinViews) {
    static const std::vector<std::string> atoms = {"0", "7", "-", "+", ".", "e", "E-", "x", "2147483648",
                                                   "9223372036854775808", "12345678901234567", "true", ""};
    std::mt19937_64 rng(3131);
    for (int round = 0; round < 300; ++round) {
        std::string document;
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        const std::size_t kind = rng() % atoms.size();
        for (int row = 0; row < 200; ++row) {
            const std::size_t start = document.size();
            const int parts = 1 + static_cast<int>(rng() % 3);
            for (int k = 0; k < parts; ++k) {
                document += rng() % 3 != 0 ? atoms[kind] : atoms[rng() % atoms.size()];
                if (rng() % 2 == 0) document += static_cast<char>('0' + rng() % 10);
            }
            if (rng() % 6 == 0) document.resize(start);  // an empty cell
            spans.emplace_back(start, document.size() - start);
            document += rng() % 2 ? ',' : '\n';
        }
        document.pop_back();  // the last cell ends the document
        std::vector<std::string_view> views;
        for (const auto& [start, len] : spans) views.emplace_back(document.data() + start, len);
        for (std::size_t first = 0; first < views.size();) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 20, views.size() - first);
            const std::vector<std::string_view> column(views.begin() + first, views.begin() + first + n);
            ASSERT_EQ(infer_type(CellColumn(column.data(), n), document), infer_by_every_form(column))
                << show(std::vector<std::string>(column.begin(), column.end()));
            first += n;
        }
    }
}

}  // namespace

namespace {

// Where the processor has SSSE3, cells inside the document are tried with the
// vector forms; the scalar ones decide every column alike. Numbers of every
// length up to past the vector forms' reach (16 and 32 bytes), with points,
// signs and exponents, sit side by side in one document, so each cell is read
// with its neighbours' bytes around it.
TEST(TypeInference, VectorFormsDecideAsScalarOnes) {
    static const std::vector<std::string> atoms = {"0", "7", "-", "+", ".", "e", "E+", "x", " ", "true",
                                                   "2147483647", "2147483648", "9223372036854775807",
                                                   "9223372036854775808", "1234567890123456", ""};
    std::mt19937_64 rng(7727);
    int kinds[5] = {};
    for (int round = 0; round < 400; ++round) {
        std::string document;
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        const std::size_t kind = rng() % atoms.size();
        for (int row = 0; row < 150; ++row) {
            const std::size_t start = document.size();
            document += atoms[kind];
            if (rng() % 16 == 0) document += atoms[rng() % atoms.size()];
            if (rng() % 4 == 0) {
                const int digits = static_cast<int>(rng() % 2 == 0 ? rng() % 3 : rng() % 24);
                for (int k = digits; k > 0; --k) document += static_cast<char>('0' + rng() % 10);
            }
            if (rng() % 8 == 0) document.resize(start);  // an empty cell
            spans.emplace_back(start, document.size() - start);
            document += rng() % 2 ? ',' : '\n';
        }
        document.pop_back();
        std::vector<std::string_view> views;
        for (const auto& [start, len] : spans) views.emplace_back(document.data() + start, len);
        for (std::size_t first = 0; first < views.size();) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 16, views.size() - first);
            const CellColumn column(views.data() + first, n);
            tavo::text::use_baseline_inference(true);
            const ValueType scalar = infer_type(column, document);
            tavo::text::use_baseline_inference(false);
            const ValueType vector = infer_type(column, document);
            const std::vector<std::string_view> cells(views.begin() + first, views.begin() + first + n);
            ASSERT_EQ(scalar, infer_by_every_form(cells)) << show(std::vector<std::string>(cells.begin(), cells.end()));
            ASSERT_EQ(vector, scalar) << show(std::vector<std::string>(cells.begin(), cells.end()));
            ++kinds[scalar == ValueType::Bool     ? 0
                    : scalar == ValueType::Int    ? 1
                    : scalar == ValueType::Long   ? 2
                    : scalar == ValueType::Double ? 3
                                                  : 4];
            first += n;
        }
    }
    // Every outcome is reached.
    for (const int count : kinds) EXPECT_GT(count, 100) << kinds[0] << " " << kinds[1] << " " << kinds[2] << " " << kinds[3] << " " << kinds[4];
}

}  // namespace
