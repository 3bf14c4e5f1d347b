// Column slice building: one typed element per cell, invalid cells as the
// type's default with their bit set in is_invalid (present only when needed),
// and agreement with inference on generated cells.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/convert/column_builder.hpp"
#include "src/text/infer.hpp"
#include "src/text/text_forms.hpp"
#include "tavo/object.hpp"

namespace {

using tavo::convert::build_column_slice;
using tavo::text::CellColumn;
using tavo::ObjectKind;
using tavo::ValueType;

// "80 40" -> {0x80, 0x40}: bit array bytes are written as hex text.
std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

const char* show_type(ValueType t) {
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

tavo::ColumnSlice build(const std::vector<std::string>& cells, ValueType type) {
    std::vector<std::string_view> views(cells.begin(), cells.end());
    return build_column_slice(CellColumn(views.data(), views.size()), type);
}

const tavo::Object& values_of(const tavo::ColumnSlice& slice) {
    const auto* plain = std::get_if<tavo::PlainArray>(&slice.values);
    EXPECT_NE(plain, nullptr) << "values must be a plain array";
    static const tavo::Object empty = tavo::Object::make<ObjectKind::Int>(0);
    return plain ? plain->values : empty;
}

// Checks the properties other than is_invalid: always absent or empty.
void expect_only_is_invalid(const tavo::ColumnSlice& slice) {
    EXPECT_FALSE(slice.properties.error_code.has_value());
    EXPECT_FALSE(slice.properties.has_replaced_value.has_value());
    EXPECT_TRUE(slice.properties.other_properties.empty());
}

void expect_no_invalid(const tavo::ColumnSlice& slice) {
    EXPECT_FALSE(slice.properties.is_invalid.has_value());
    expect_only_is_invalid(slice);
}

void expect_invalid_bits(const tavo::ColumnSlice& slice, std::size_t count, std::string_view hex) {
    ASSERT_TRUE(slice.properties.is_invalid.has_value());
    EXPECT_EQ(slice.properties.is_invalid->bit_count, count);
    EXPECT_EQ(slice.properties.is_invalid->bytes, hex_bytes(hex));
    expect_only_is_invalid(slice);
}

std::vector<std::uint32_t> float_bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> out;
    for (float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
    return out;
}
std::vector<std::uint64_t> double_bits(const std::vector<double>& v) {
    std::vector<std::uint64_t> out;
    for (double d : v) out.push_back(std::bit_cast<std::uint64_t>(d));
    return out;
}

TEST(BuildColumnSlice, NoCellsGiveAnEmptyArrayOfTheType) {
    const struct {
        ValueType type;
        ObjectKind kind;
    } cases[] = {{ValueType::Bool, ObjectKind::BoolArray},     {ValueType::Int, ObjectKind::IntArray},
                 {ValueType::Long, ObjectKind::LongArray},     {ValueType::Float, ObjectKind::FloatArray},
                 {ValueType::Double, ObjectKind::DoubleArray}, {ValueType::String, ObjectKind::StringArray},
                 {ValueType::Binary, ObjectKind::StringArray}};
    for (const auto& c : cases) {
        const tavo::ColumnSlice slice = build({}, c.type);
        const tavo::Object& values = values_of(slice);
        EXPECT_EQ(values.kind(), c.kind) << static_cast<int>(c.type);
        EXPECT_EQ(values.element_count(), 0u);
        expect_no_invalid(slice);
    }
}

TEST(BuildColumnSlice, IntColumn) {
    const tavo::ColumnSlice slice =
        build({"3000000000", " 5", "5.0", "abc", "", "+5", "-0", "007", "2147483647", "-2147483648",
               "2147483648", "5 "},
              ValueType::Int);
    const auto& v = values_of(slice).get<ObjectKind::IntArray>();
    EXPECT_EQ(v, (std::vector<std::int32_t>{0, 0, 0, 0, 0, 5, 0, 7, 2147483647, INT32_MIN, 0, 0}));
    // Rows 0-4 and 10, 11 invalid: 1111 1000 | 0011 ....
    expect_invalid_bits(slice, 12, "F8 30");
}

TEST(BuildColumnSlice, LongColumn) {
    const tavo::ColumnSlice slice =
        build({"9223372036854775808", "-9223372036854775808", "9223372036854775807", "1", ""},
              ValueType::Long);
    const auto& v = values_of(slice).get<ObjectKind::LongArray>();
    EXPECT_EQ(v, (std::vector<std::int64_t>{0, INT64_MIN, INT64_MAX, 1, 0}));
    expect_invalid_bits(slice, 5, "88");
}

TEST(BuildColumnSlice, BoolColumn) {
    const tavo::ColumnSlice slice =
        build({" TRUE ", "False", "yes", "1", "", "\xE2\x80\x83true\xC2\x85", "false"}, ValueType::Bool);
    const tavo::BoolArray& v = values_of(slice).get<ObjectKind::BoolArray>();
    EXPECT_EQ(v.bytes(), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 1, 0}));
    expect_invalid_bits(slice, 7, "38");
}

TEST(BuildColumnSlice, DoubleColumnBitPatterns) {
    const tavo::ColumnSlice slice =
        build({"1e400", "-0", "nan", "abc", "", "-nan", "-1e400", "2.4703282292062328e-324",
               "2.4703282292062327e-324", "-1e-400", "1.7976931348623157e308", "0.1", " 1"},
              ValueType::Double);
    const auto& v = values_of(slice).get<ObjectKind::DoubleArray>();
    EXPECT_EQ(double_bits(v), (std::vector<std::uint64_t>{
                                  0x7FF0000000000000ULL, 0x8000000000000000ULL, 0x7FF8000000000000ULL,
                                  0x0000000000000000ULL, 0x0000000000000000ULL, 0xFFF8000000000000ULL,
                                  0xFFF0000000000000ULL, 0x0000000000000001ULL, 0x0000000000000000ULL,
                                  0x8000000000000000ULL, 0x7FEFFFFFFFFFFFFFULL, 0x3FB999999999999AULL,
                                  0x0000000000000000ULL}));
    // Rows 3, 4 and 12 invalid.
    expect_invalid_bits(slice, 13, "18 08");
}

TEST(BuildColumnSlice, FloatColumnRoundsOnceToSinglePrecision) {
    const tavo::ColumnSlice slice =
        build({"1e39", "-0", "nan", "-nan", "0.1", "x", "1.00000005960464477539062500000000001",
               "3.4028235e38", "7.0064923216240854e-46", "7.0064923216240853e-46", ""},
              ValueType::Float);
    const auto& v = values_of(slice).get<ObjectKind::FloatArray>();
    EXPECT_EQ(float_bits(v), (std::vector<std::uint32_t>{0x7F800000U, 0x80000000U, 0x7FC00000U,
                                                         0xFFC00000U, 0x3DCCCCCDU, 0x00000000U,
                                                         0x3F800001U, 0x7F7FFFFFU, 0x00000001U,
                                                         0x00000000U, 0x00000000U}));
    expect_invalid_bits(slice, 11, "04 20");
}

TEST(BuildColumnSlice, StringColumnCopiesCellsAndFlagsOnlyEmptyOnes) {
    const std::vector<std::string> cells = {"", "  ", "a,b", "say \"hi\"", "\xE2\x82\xAC", "", "x"};
    const tavo::ColumnSlice slice = build(cells, ValueType::String);
    const tavo::StringList& v = values_of(slice).get<ObjectKind::StringArray>();
    ASSERT_EQ(v.size(), cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(v[i], cells[i]) << i;
    EXPECT_EQ(v.total_bytes(), 2u + 3u + 8u + 3u + 1u);
    expect_invalid_bits(slice, 7, "84");
}

TEST(BuildColumnSlice, OtherTypesAreBuiltAsStrings) {
    for (ValueType type : {ValueType::Opaque64A, ValueType::Opaque64D, ValueType::Binary,
                           ValueType::Opaque128, static_cast<ValueType>(0x0B),
                           static_cast<ValueType>(0x00), static_cast<ValueType>(0xFF)}) {
        const tavo::ColumnSlice slice = build({"12", "", "abc"}, type);
        const tavo::Object& values = values_of(slice);
        ASSERT_EQ(values.kind(), ObjectKind::StringArray) << static_cast<int>(type);
        const tavo::StringList& v = values.get<ObjectKind::StringArray>();
        ASSERT_EQ(v.size(), 3u);
        EXPECT_EQ(v[0], "12");
        EXPECT_EQ(v[1], "");
        EXPECT_EQ(v[2], "abc");
        expect_invalid_bits(slice, 3, "40");
    }
}

TEST(BuildColumnSlice, AllValidGivesNoIsInvalidAtAll) {
    expect_no_invalid(build({"1", "-2", "+3"}, ValueType::Int));
    expect_no_invalid(build({"1", "-2", "9223372036854775807"}, ValueType::Long));
    expect_no_invalid(build({"1", "nan", "-inf", "1e-999"}, ValueType::Double));
    expect_no_invalid(build({"1", "nan", "-inf", "1e-999"}, ValueType::Float));
    expect_no_invalid(build({"true", " FALSE "}, ValueType::Bool));
    expect_no_invalid(build({" ", "x"}, ValueType::String));
}

TEST(BuildColumnSlice, OneInvalidCellAmongTenAndAcrossByteBoundaries) {
    for (std::size_t bad = 0; bad < 10; ++bad) {
        std::vector<std::string> cells(10, "42");
        cells[bad] = "4 2";
        const tavo::ColumnSlice slice = build(cells, ValueType::Int);
        const auto& v = values_of(slice).get<ObjectKind::IntArray>();
        ASSERT_EQ(v.size(), 10u);
        for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(v[i], i == bad ? 0 : 42) << bad << ' ' << i;
        ASSERT_TRUE(slice.properties.is_invalid.has_value());
        EXPECT_EQ(slice.properties.is_invalid->bit_count, 10u);
        std::vector<std::uint8_t> expected(2, 0);
        expected[bad / 8] = static_cast<std::uint8_t>(0x80 >> (bad % 8));
        EXPECT_EQ(slice.properties.is_invalid->bytes, expected) << bad;
    }
}

// A column whose sample was empty is String: its empty cells become empty texts,
// each flagged; a column inferred Int from its sample keeps Int for later rows.
TEST(BuildColumnSlice, TypeComesFromTheSampleNotTheChunk) {
    const std::vector<std::string> all_empty = {"", "", ""};
    const std::vector<std::string_view> views(all_empty.begin(), all_empty.end());
    const ValueType inferred = tavo::text::infer_type(CellColumn(views.data(), views.size()));
    ASSERT_EQ(inferred, ValueType::String);
    const tavo::ColumnSlice strings = build(all_empty, inferred);
    EXPECT_EQ(values_of(strings).get<ObjectKind::StringArray>().size(), 3u);
    expect_invalid_bits(strings, 3, "E0");

    const tavo::ColumnSlice ints = build({"1", "2.5", "3"}, ValueType::Int);
    EXPECT_EQ(values_of(ints).get<ObjectKind::IntArray>(), (std::vector<std::int32_t>{1, 0, 3}));
    expect_invalid_bits(ints, 3, "40");
}

// Strided columns of row-major rows: each column sees only its own cells.
TEST(BuildColumnSlice, StridedColumn) {
    const std::vector<std::string_view> rows = {"1", "a", "2", "", "3", "c"};
    const tavo::ColumnSlice ints = build_column_slice(CellColumn(rows.data(), 2, 3), ValueType::Int);
    EXPECT_EQ(values_of(ints).get<ObjectKind::IntArray>(), (std::vector<std::int32_t>{1, 2, 3}));
    expect_no_invalid(ints);
    const tavo::ColumnSlice strs =
        build_column_slice(CellColumn(rows.data() + 1, 2, 3), ValueType::String);
    const tavo::StringList& s = values_of(strs).get<ObjectKind::StringArray>();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0], "a");
    EXPECT_EQ(s[1], "");
    EXPECT_EQ(s[2], "c");
    expect_invalid_bits(strs, 3, "40");
}

// ---------------------------------------------------------------------------
// Inference and building agree: whenever inference picks a type for a column
// of generated cells, building the column with that type gives no invalid
// non-empty cell, and each element is the text form's value of its cell.

std::string random_cell(std::mt19937_64& rng) {
    static const std::vector<std::string> atoms = {
        "0", "1", "5", "9", "00", "12345678", "2147483647", "2147483648", "-", "+", ".", "e", "E",
        "-", " ", "\t", "\xC2\xA0", "\xE3\x80\x80", "true", "FALSE", "nan", "inf", "Infinity", "x",
        "9223372036854775807", "9223372036854775808", "e400", "e-400", "e+5", "1e", ",", "_"};
    std::uniform_int_distribution<int> count(0, 4);
    std::uniform_int_distribution<std::size_t> pick(0, atoms.size() - 1);
    std::string cell;
    for (int i = count(rng); i > 0; --i) cell += atoms[pick(rng)];
    return cell;
}

TEST(BuildColumnSlice, AgreesWithInferenceOnGeneratedColumns) {
    std::mt19937_64 rng(20240611);
    std::size_t typed_columns = 0;
    for (int round = 0; round < 20000; ++round) {
        std::uniform_int_distribution<int> rows(1, 4);
        std::vector<std::string> cells;
        for (int r = rows(rng); r > 0; --r) cells.push_back(random_cell(rng));
        std::vector<std::string_view> views(cells.begin(), cells.end());
        const ValueType type = tavo::text::infer_type(CellColumn(views.data(), views.size()));
        const tavo::ColumnSlice slice = build(cells, type);
        const tavo::Object& values = values_of(slice);
        ASSERT_EQ(values.element_count(), cells.size());
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const bool invalid = slice.properties.is_invalid.has_value() &&
                                 (slice.properties.is_invalid->bytes[i / 8] & (0x80 >> (i % 8))) != 0;
            // Only empty cells may be invalid in the sampled rows themselves.
            ASSERT_EQ(invalid, cells[i].empty()) << show_type(type) << " \"" << cells[i] << '"';
            if (cells[i].empty()) continue;
            switch (type) {
                case ValueType::Bool:
                    EXPECT_EQ(values.get<ObjectKind::BoolArray>()[i], *tavo::text::parse_bool(cells[i]));
                    break;
                case ValueType::Int:
                    EXPECT_EQ(values.get<ObjectKind::IntArray>()[i], *tavo::text::parse_int32(cells[i]));
                    break;
                case ValueType::Long:
                    EXPECT_EQ(values.get<ObjectKind::LongArray>()[i], *tavo::text::parse_int64(cells[i]));
                    break;
                case ValueType::Double:
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(values.get<ObjectKind::DoubleArray>()[i]),
                              std::bit_cast<std::uint64_t>(*tavo::text::parse_decimal_double(cells[i])))
                        << cells[i];
                    break;
                default:
                    EXPECT_EQ(values.get<ObjectKind::StringArray>()[i], cells[i]);
                    break;
            }
        }
        if (type != ValueType::String) ++typed_columns;
    }
    // The generator must actually reach the typed paths, not only String.
    EXPECT_GT(typed_columns, 1000u);
}

// The forms nest: an Int text is a Long text with the same value, and a Long
// text is a decimal text whose double is the nearest double to that integer.
TEST(TextForms, NarrowerFormsImplyWiderWithTheSameValue) {
    std::mt19937_64 rng(7);
    std::size_t longs = 0;
    for (int round = 0; round < 200000; ++round) {
        const std::string cell = random_cell(rng);
        const auto i32 = tavo::text::parse_int32(cell);
        const auto i64 = tavo::text::parse_int64(cell);
        const auto d = tavo::text::parse_decimal_double(cell);
        const auto f = tavo::text::parse_decimal_float(cell);
        if (i32) {
            ASSERT_TRUE(i64.has_value()) << cell;
            EXPECT_EQ(*i64, *i32) << cell;
        }
        if (i64) {
            ++longs;
            ASSERT_TRUE(d.has_value()) << cell;
            EXPECT_EQ(*d, static_cast<double>(*i64)) << cell;
            ASSERT_TRUE(f.has_value()) << cell;
            EXPECT_EQ(*f, static_cast<float>(*i64)) << cell;
        }
        EXPECT_EQ(d.has_value(), f.has_value()) << cell;
    }
    EXPECT_GT(longs, 1000u);
}


// String cells are copied into their packed form as they arrive, short ones
// inside the document as whole 16-byte blocks: the column gives the bytes
// write_byte_strings gives for the same views, with cells of every length
// class (empty, up to 16, up to 32, longer, 128 and more bytes) at the
// document's edges, cells from outside it, and batches of any size.
TEST(ColumnBuilder, StringCellsGiveTheBytesOfTheirViews) {
    std::mt19937_64 rng(9090);
    // One builder for most rounds: each slice copies or views its cells as
    // the previous one's cells chose; a fresh one decides by its first batch.
    tavo::convert::ColumnBuilder reused(ValueType::String, 0);
    const std::size_t lengths[] = {0, 1, 5, 15, 16, 17, 31, 32, 33, 47, 48, 49, 127, 128, 300, 20000};
    const std::string outside(40000, 'q');
    for (int round = 0; round < 150; ++round) {
        std::string document;
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        const int rows = 1 + static_cast<int>(rng() % (round % 10 == 0 ? 5000 : 300));
        for (int row = 0; row < rows; ++row) {
            const std::size_t len = rng() % 4 != 0 ? rng() % (round % 4 < 2 ? 12 : 40) : lengths[rng() % std::size(lengths)];
            spans.emplace_back(document.size(), len);
            for (std::size_t i = 0; i < len; ++i) document.push_back(static_cast<char>('a' + rng() % 26));
            document += rng() % 2 ? ',' : '\n';
        }
        // The last cell may end the document exactly.
        if (rng() % 2) document.pop_back();
        std::vector<std::string_view> views;
        for (const auto& [start, len] : spans) {
            views.emplace_back(rng() % 16 == 0 ? outside.data() + rng() % 100 : document.data() + start, len);
        }
        for (const ValueType type : {ValueType::String, ValueType::Binary}) {
            tavo::convert::ColumnBuilder fresh(type, 0);
            tavo::convert::ColumnBuilder& builder = round % 5 == 0 ? fresh : reused;
            builder.reset(type, round % 2 ? views.size() : 1);
            builder.read_ahead_within(round % 3 != 0 ? std::string_view(document) : std::string_view());
            for (std::size_t first = 0; first < views.size();) {
                const std::size_t n = std::min<std::size_t>(1 + rng() % 600, views.size() - first);
                builder.append(CellColumn(views.data() + first, n));
                first += n;
            }
            tavo::ByteBuffer got;
            tavo::TavoWriter got_writer(got);
            ASSERT_TRUE(builder.write(got_writer, round % 7 == 0 ? std::string_view() : std::string_view(document)));

            tavo::ByteBuffer want;
            tavo::TavoWriter want_writer(want);
            (void)want_writer.write_section_id(tavo::SectionId::ColumnSlice);
            ASSERT_TRUE(want_writer.write_plain_array_header(ValueType::String, views.size()));
            ASSERT_TRUE(want_writer.write_byte_strings(views, true, tavo::TavoError::Kind::StringTooLong));
            tavo::ColumnProperties properties;
            std::vector<std::uint8_t> empty(views.size());
            bool any_empty = false;
            for (std::size_t i = 0; i < views.size(); ++i) any_empty |= (empty[i] = views[i].empty()) != 0;
            if (any_empty) properties.is_invalid = tavo::BoolArray::encode_to_bit_array(empty);
            ASSERT_TRUE(want_writer.write_column_properties(properties));
            ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(got.data()), got.size()),
                      std::string_view(reinterpret_cast<const char*>(want.data()), want.size()))
                << rows << " rows, round " << round;

            const tavo::ColumnSlice slice = builder.finish();
            const tavo::StringList& list = values_of(slice).get<ObjectKind::StringArray>();
            ASSERT_EQ(list.size(), views.size());
            for (std::size_t i = 0; i < views.size(); ++i) ASSERT_EQ(list[i], views[i]) << "row " << i;
        }
    }
}

// Cells past the format's limits, as views into an untouched mapping larger
// than the limit: the column fails with the error packed_total gives for the
// same views (the first cell longer than the limit, or the first that takes
// the total past it), and stays usable for the next slice.
TEST(ColumnBuilder, StringCellsPastTheLimitFailAsTheirViewsWould) {
    constexpr std::size_t kSize = (std::size_t{1} << 31) + 64;
    void* map = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) GTEST_SKIP() << "cannot reserve 2 GiB of address space";
    const char* base = static_cast<const char*>(map);
    const std::size_t limit = tavo::kMaxCount;
    const auto view = [&](std::size_t len) { return std::string_view(base, len); };
    const std::vector<std::vector<std::string_view>> cases = {
        {view(limit + 1)},
        {view(3), view(limit + 1), view(2)},
        {view(limit)},
        {view(limit - 4)},
        {view(10), view(limit - 10), view(limit + 1)},
        {view(1), view(limit + 1), view(limit)},
        {view(2000), std::string_view(), view(limit - 1000)},
    };
    // Copied, once a slice of short cells has chosen that for the next one,
    // and one cell per batch; or as the first batch of all the cells chooses.
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const std::vector<std::string_view>& views = cases[k];
        const auto want = tavo::packed_total(views, tavo::TavoError::Kind::StringTooLong);
        ASSERT_FALSE(want) << "case " << k;
        for (const bool copied : {true, false}) {
            tavo::convert::ColumnBuilder builder(ValueType::String, 0);
            if (copied) {
                const std::string_view short_cells[] = {"a", "bc"};
                builder.append(CellColumn(short_cells, 2));
                builder.reset(ValueType::String, views.size());
                for (std::size_t i = 0; i < views.size(); ++i) builder.append(CellColumn(views.data() + i, 1));
            } else {
                builder.append(CellColumn(views.data(), views.size()));
            }
            tavo::ByteBuffer out;
            tavo::TavoWriter writer(out);
            const tavo::WriteResult got = builder.write(writer);
            ASSERT_FALSE(got) << "case " << k;
            EXPECT_EQ(got.error(), want.error()) << "case " << k << ": " << got.error().message();
        }
    }
    // Nothing of a refused slice is left in the next ones (viewed, as its
    // long cell chooses, then copied again).
    tavo::convert::ColumnBuilder builder(ValueType::String, 0);
    const std::vector<std::string_view> small = {"ab", "", "c"};
    builder.append(CellColumn(small.data(), small.size()));
    builder.reset(ValueType::String, 1);
    builder.append(CellColumn(cases[0].data(), 1));
    for (int slice_number = 0; slice_number < 3; ++slice_number) {
        tavo::ByteBuffer out;
        tavo::TavoWriter writer(out);
        EXPECT_EQ(static_cast<bool>(builder.write(writer)), slice_number != 0);
        builder.reset(ValueType::String, small.size());
        builder.append(CellColumn(small.data(), small.size()));
    }
    const tavo::ColumnSlice slice = builder.finish();
    const tavo::StringList& list = values_of(slice).get<ObjectKind::StringArray>();
    ASSERT_EQ(list.size(), small.size());
    for (std::size_t i = 0; i < small.size(); ++i) EXPECT_EQ(list[i], small[i]);
    munmap(map, kSize);
}

// Boolean cells of a row-major block (every other view), inside the document
// or at its edges, in batches from one row to past the blocks the builder
// looks at the words in and past the batches it prefetches for: each row's
// value and flag are parse_bool's.
TEST(ColumnBuilder, BooleanBatchesOfEverySizeDecideAsParseBool) {
    const std::vector<std::string> words = {"true", "false", "TRUE", "False", "true ", "truex", "fals",
                                            "falsee", "t", "", "yes", "\xC2\xA0true", "f@lse", "4rue"};
    std::mt19937_64 rng(4242);
    for (int round = 0; round < 12; ++round) {
        std::string document;
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        const int rows = 1 + static_cast<int>(rng() % 3000);
        // Mostly bare words, or mostly not, so that runs of both are long.
        const unsigned other = round % 2 == 0 ? 16 : 2;
        for (int row = 0; row < rows; ++row) {
            for (int column = 0; column < 2; ++column) {
                const std::string& word = rng() % other != 0 ? words[rng() % 4] : words[rng() % words.size()];
                spans.emplace_back(document.size(), word.size());
                document += word;
                document += column == 0 ? ',' : '\n';
            }
        }
        std::vector<std::string_view> views;
        for (const auto& [start, len] : spans) views.emplace_back(document.data() + start, len);
        tavo::convert::ColumnBuilder builder(ValueType::Bool, 0);
        builder.read_ahead_within(document);
        for (std::size_t first = 0; first < static_cast<std::size_t>(rows);) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 1600, rows - first);
            builder.append(CellColumn(views.data() + 2 * first, 2, n));
            first += n;
        }
        const tavo::ColumnSlice slice = builder.finish();
        const auto& values = values_of(slice).get<ObjectKind::BoolArray>();
        ASSERT_EQ(values.size(), static_cast<std::size_t>(rows));
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::optional<bool> parsed = tavo::text::parse_bool(views[2 * i]);
            const bool invalid = slice.properties.is_invalid.has_value() &&
                                 (slice.properties.is_invalid->bytes[i / 8] & (0x80 >> (i % 8))) != 0;
            ASSERT_EQ(invalid, !parsed.has_value()) << i << " \"" << views[2 * i] << '"';
            ASSERT_EQ(values[i], parsed.value_or(false)) << i << " \"" << views[2 * i] << '"';
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Batches: a column fed in pieces gives exactly the slice of the whole column.

void expect_same_slice(const tavo::ColumnSlice& got, const tavo::ColumnSlice& want, ValueType type) {
    const tavo::Object& g = values_of(got);
    const tavo::Object& w = values_of(want);
    switch (type) {
        case ValueType::Float:
            EXPECT_EQ(float_bits(g.get<ObjectKind::FloatArray>()), float_bits(w.get<ObjectKind::FloatArray>()));
            break;
        case ValueType::Double:
            EXPECT_EQ(double_bits(g.get<ObjectKind::DoubleArray>()),
                      double_bits(w.get<ObjectKind::DoubleArray>()));
            break;
        default:
            EXPECT_TRUE(g == w);
            break;
    }
    EXPECT_EQ(got.properties.is_invalid.has_value(), want.properties.is_invalid.has_value());
    if (got.properties.is_invalid && want.properties.is_invalid) {
        EXPECT_EQ(got.properties.is_invalid->bit_count, want.properties.is_invalid->bit_count);
        EXPECT_EQ(got.properties.is_invalid->bytes, want.properties.is_invalid->bytes);
    }
    expect_only_is_invalid(got);
}

TEST(ColumnBuilder, LentRoomIsLetGoAtTheNextReset) {
    // The owner of lent room may free it once the slice is written: the
    // builder's next slices, lent room or not, must not write there.
    const std::vector<std::string_view> cells = {"1", "2", "3", "4", "5", "6"};
    tavo::convert::ColumnBuilder builder(ValueType::Long, 0);
    for (int lend_next = 0; lend_next < 2; ++lend_next) {
        {
            std::vector<std::int64_t> room(8);
            builder.reset(ValueType::Long, 8, reinterpret_cast<std::byte*>(room.data()), 8 * sizeof(std::int64_t));
            builder.append(CellColumn(cells.data(), cells.size()));
            EXPECT_EQ(room[5], 6);  // written into the room
            EXPECT_EQ(values_of(builder.finish()).get<ObjectKind::LongArray>().size(), 6u);
        }
        std::vector<std::int64_t> other(8);
        if (lend_next == 1) {
            builder.reset(ValueType::Int, 4, reinterpret_cast<std::byte*>(other.data()), 4 * sizeof(std::int32_t));
        } else {
            builder.reset(ValueType::Long, 4);
        }
        builder.append(CellColumn(cells.data(), 4));
        builder.reset(ValueType::Long, 4);
        builder.append(CellColumn(cells.data(), 4));
        const tavo::ColumnSlice slice = builder.finish();
        EXPECT_EQ(values_of(slice).get<ObjectKind::LongArray>(), (std::vector<std::int64_t>{1, 2, 3, 4}));
    }
}

TEST(ColumnBuilder, BatchesGiveTheSliceOfTheWholeColumn) {
    // Mostly cells of the column's type, some invalid ones (empty, text,
    // out of range), so invalid cells land on batch edges too.
    const std::vector<std::string> good = {"1", "-7", "007", "2147483647", "true", "FALSE", "2.5", "-1e3",
                                           "nan", "inf", "abc", "\xC3\xA9t\xC3\xA9", "a much longer cell text"};
    const std::vector<std::string> bad = {"", "x", "2147483648", "9223372036854775808", "1.5.2", " 1"};
    const ValueType types[] = {ValueType::Bool,   ValueType::Int,    ValueType::Long,  ValueType::Float,
                               ValueType::Double, ValueType::String, ValueType::Binary};
    const std::size_t pieces[] = {1, 2, 7, 255, 256, 257, 1000};
    std::mt19937 rng(2024);
    tavo::convert::ColumnBuilder builder(ValueType::Int, 0);
    for (int round = 0; round < 120; ++round) {
        const std::size_t rows = rng() % 3 == 0 ? rng() % 20 : rng() % 3000;
        std::vector<std::string> cells;
        const unsigned bad_odds = 2 + rng() % 40;
        for (std::size_t r = 0; r < rows; ++r) {
            cells.push_back(rng() % bad_odds == 0 ? bad[rng() % bad.size()] : good[rng() % good.size()]);
        }
        std::vector<std::string_view> views(cells.begin(), cells.end());
        std::size_t type_index = 0;
        for (ValueType type : types) {
            const tavo::ColumnSlice whole = build_column_slice(CellColumn(views.data(), views.size()), type);
            // Expected rows below, at and above the real count: the storage
            // grows, fits, or is left partly unused.
            const std::size_t expected = round % 3 == 0 ? rows / 3 : round % 3 == 1 ? rows : rows * 2 + 5;
            // One builder for every round and type, as the driver reuses one
            // per column from chunk to chunk: nothing of an earlier slice
            // (values, strings, invalid flags) may leak into the next. Every
            // other slice has room lent for the expected rows, which it fills
            // or outgrows; the room is freed once the slice is done, so a
            // builder writing into it later is a use after free.
            std::vector<std::uint64_t> room;
            if ((round + static_cast<int>(type_index++)) % 2 == 1) {
                const std::size_t bytes = expected * tavo::convert::ColumnBuilder::room_per_row(type);
                room.resize(bytes / sizeof(std::uint64_t) + 1);
                builder.reset(type, expected, reinterpret_cast<std::byte*>(room.data()), bytes);
            } else {
                builder.reset(type, expected);
            }
            std::size_t first = 0;
            while (first < rows) {
                const std::size_t piece = rng() % 2 ? pieces[rng() % std::size(pieces)] : 1 + rng() % 300;
                const std::size_t n = std::min(piece, rows - first);
                builder.append(CellColumn(views.data() + first, n));
                if (rng() % 8 == 0) builder.append(CellColumn());  // an empty batch changes nothing
                first += n;
            }
            SCOPED_TRACE(std::string(show_type(type)) + ", " + std::to_string(rows) + " rows");
            // write() gives the bytes the table slice writer gives for the slice.
            tavo::ByteBuffer direct;
            tavo::TavoWriter direct_writer(direct);
            ASSERT_TRUE(builder.write(direct_writer));
            tavo::ByteBuffer through_slice;
            tavo::TavoWriter slice_writer(through_slice);
            (void)slice_writer.write_section_id(tavo::SectionId::ColumnSlice);
            ASSERT_TRUE(slice_writer.write_value_array(whole.values));
            ASSERT_TRUE(slice_writer.write_column_properties(whole.properties));
            EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(direct.data()), direct.size()),
                      std::string_view(reinterpret_cast<const char*>(through_slice.data()), through_slice.size()));
            expect_same_slice(builder.finish(), whole, type);
        }
    }
}

// Row numbers carry across batches: an invalid cell in a later batch sets the
// bit of its row in the column, not of its place in the batch.
TEST(ColumnBuilder, InvalidBitsCountRowsAcrossBatches) {
    const std::vector<std::string_view> first = {"1", "2", "3"};
    const std::vector<std::string_view> second = {"4", "x"};
    const std::vector<std::string_view> third = {"", "7", "8", "9"};
    tavo::convert::ColumnBuilder builder(ValueType::Int, 4);
    builder.append(CellColumn(first.data(), first.size()));
    builder.append(CellColumn(second.data(), second.size()));
    builder.append(CellColumn(third.data(), third.size()));
    const tavo::ColumnSlice slice = builder.finish();
    EXPECT_EQ(values_of(slice).get<ObjectKind::IntArray>(),
              (std::vector<std::int32_t>{1, 2, 3, 4, 0, 0, 7, 8, 9}));
    expect_invalid_bits(slice, 9, "0C 00");
}

// The bytes of a number column of `views` as write() gives them, appended
// `batch` rows at a time, read around within `region` (none when empty), by
// the scalar baseline forms or by the vector ones where the processor has
// them.
std::string number_column_bytes(ValueType type, const std::vector<std::string_view>& views, std::size_t batch,
                                std::string_view region, bool baseline) {
    tavo::convert::use_baseline_numbers(baseline);
    tavo::convert::ColumnBuilder builder(type, views.size());
    if (!region.empty()) builder.read_ahead_within(region);
    for (std::size_t first = 0; first < views.size(); first += batch) {
        builder.append(CellColumn(views.data() + first, std::min(batch, views.size() - first)));
    }
    tavo::ByteBuffer out;
    tavo::TavoWriter writer(out);
    EXPECT_TRUE(builder.write(writer));
    tavo::convert::use_baseline_numbers(false);
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// Cells inside a document may be read around (read_ahead_within), with the
// vector number forms or the scalar ones: every way gives the bytes of the
// cells read within their views. The document is one column of number-like
// texts, so each cell has its neighbours' digits right before and after it,
// and the first and last cells sit at the document's edges.
TEST(ColumnBuilder, ReadAroundAndVectorFormsGiveTheViewBoundBytes) {
    std::mt19937_64 rng(4242);
    const std::string alphabet = "0123456789.eE+-x";
    std::string document;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (int row = 0; row < 20000; ++row) {
        const std::size_t len = row % 5 == 0 ? rng() % 34 : 1 + rng() % 20;
        const std::size_t start = document.size();
        for (std::size_t i = 0; i < len; ++i) {
            document.push_back(rng() % 4 != 0 ? static_cast<char>('0' + rng() % 10) : alphabet[rng() % alphabet.size()]);
        }
        spans.emplace_back(start, len);
        document.push_back('\n');
    }
    std::vector<std::string_view> views;
    for (const auto& [start, len] : spans) views.emplace_back(document.data() + start, len);
    const CellColumn cells(views.data(), views.size());

    auto bytes_of = [&](ValueType type, bool read_around, bool baseline) {
        return number_column_bytes(type, views, 700, read_around ? std::string_view(document) : std::string_view(),
                                   baseline);
    };
    for (ValueType type : {ValueType::Int, ValueType::Long, ValueType::Float, ValueType::Double}) {
        SCOPED_TRACE(show_type(type));
        const std::string bound = bytes_of(type, false, true);
        EXPECT_EQ(bytes_of(type, true, true), bound);
        EXPECT_EQ(bytes_of(type, true, false), bound);
        EXPECT_EQ(bytes_of(type, false, false), bound);
        // Not a column of invalid cells only: most elements carry a value.
        const tavo::ColumnSlice slice = build_column_slice(cells, type);
        ASSERT_TRUE(slice.properties.is_invalid.has_value());
        std::size_t invalid = 0;
        for (std::uint8_t b : slice.properties.is_invalid->bytes) invalid += static_cast<std::size_t>(std::popcount(b));
        EXPECT_LT(invalid, views.size() * 3 / 4);
    }
}

// Cells of the number shapes that take the vector forms' longer paths (17 to
// 19 digits, a point among the last 16 bytes or before them, exponents), at
// every offset from the document's start and end around the read-around
// margins, and cells that cannot be numbers or fit no column type: each gives
// the bytes of the view-bound scalar forms.
TEST(ColumnBuilder, NumberCellsAtTheRegionMarginsGiveTheViewBoundBytes) {
    using tavo::text::detail::kReadAhead;
    using tavo::text::detail::kReadBehind;
    const std::vector<std::string> shapes = {
        "-2682898884450450055", "9223372036854775808", "12345678901234567", "0.2425343539029382",
        "0.24253435390293821", "-0.097306102239886", "123.4567890123456789", "1234.567890123456",
        "-1.189005e-12", "7.044E+137", "1.648E-138", "-4.9e-324", "1e309", "1.7976931348623157e308",
        "0.000000000000000000001e-3", "-0.0e5", "-242854.07", "1e+", "1.5e1234", "12345678901234567.e2", "nan",
        "-85.1x", "", "-", "+", ".", "N/A", "--1", "+-1", " 2.0", "1e", "1e-", "nan(1)", "INF", "-Infinity",
        "3000000000", "-2147483648", "2147483648"};
    std::mt19937_64 rng(5150);
    const std::string filler = "0123456789.eE-";
    for (const std::string& shape : shapes) {
        for (int sweep = 0; sweep < 2; ++sweep) {
            const std::size_t steps = sweep == 0 ? kReadBehind + 4 : kReadAhead + 4;
            for (std::size_t k = 0; k < steps; ++k) {
                const std::size_t lead = sweep == 0 ? k : kReadBehind + 8;
                const std::size_t trail = sweep == 0 ? kReadAhead + 8 : k;
                std::string document;
                for (std::size_t i = 0; i < lead; ++i) document.push_back(filler[rng() % filler.size()]);
                document += shape;
                for (std::size_t i = 0; i < trail; ++i) document.push_back(filler[rng() % filler.size()]);
                const std::string_view view(document.data() + lead, shape.size());
                auto bytes_of = [&](ValueType type, bool read_around, bool baseline) {
                    return number_column_bytes(type, {view}, 1,
                                               read_around ? std::string_view(document) : std::string_view(), baseline);
                };
                for (ValueType type : {ValueType::Int, ValueType::Long, ValueType::Float, ValueType::Double}) {
                    const std::string bound = bytes_of(type, false, true);
                    ASSERT_EQ(bytes_of(type, true, false), bound) << show_type(type) << " \"" << shape << "\" " << lead
                                                                 << " before, " << trail << " after";
                    ASSERT_EQ(bytes_of(type, true, true), bound) << show_type(type) << " \"" << shape << '"';
                }
            }
        }
    }
}

// Boolean cells inside a document take a word compare for the plain spellings
// (any ASCII case) and parse_bool for the rest: every cell gives parse_bool's
// element and flag, with the text around each view (a longer word, a space,
// a neighbour) and at the document's edges.
TEST(ColumnBuilder, ReadAroundBooleansGiveTheViewBoundBytes) {
    const std::vector<std::string> words = {"true", "false", "TRUE", "False", "tRuE", "FALSE", "true ", " false",
                                            "truex", "fals", "falsee", "tru", "t", "", "yes", "1", "\xC2\xA0true",
                                            "TRUE\xE3\x80\x80", "trUe", "f@lse", "tr\x55" "e", "4rue", "fAlSe"};
    std::mt19937_64 rng(77);
    for (int round = 0; round < 200; ++round) {
        std::string document;
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        const int rows = 1 + static_cast<int>(rng() % 400);
        for (int row = 0; row < rows; ++row) {
            const std::string& word = rng() % 3 != 0 ? words[rng() % 6] : words[rng() % words.size()];
            const std::size_t start = document.size();
            document += word;
            // Some views end short of their text, or run into the next bytes.
            std::size_t len = word.size();
            if (rng() % 8 == 0 && len > 0) len -= 1;
            if (rng() % 8 == 0) {
                document += 'e';
                len += rng() % 2;
            }
            spans.emplace_back(start, len);
            document += rng() % 2 ? ',' : '\n';
        }
        std::vector<std::string_view> views;
        for (const auto& [start, len] : spans) views.emplace_back(document.data() + start, len);
        auto bytes_of = [&](bool read_around) {
            tavo::convert::ColumnBuilder builder(ValueType::Bool, views.size());
            if (read_around) builder.read_ahead_within(document);
            for (std::size_t first = 0; first < views.size(); first += 100) {
                builder.append(CellColumn(views.data() + first, std::min<std::size_t>(100, views.size() - first)));
            }
            tavo::ByteBuffer out;
            tavo::TavoWriter writer(out);
            EXPECT_TRUE(builder.write(writer));
            return std::string(reinterpret_cast<const char*>(out.data()), out.size());
        };
        ASSERT_EQ(bytes_of(true), bytes_of(false));
        // And the view-bound build is parse_bool's, cell by cell.
        const tavo::ColumnSlice slice = build_column_slice(CellColumn(views.data(), views.size()), ValueType::Bool);
        const auto& values = values_of(slice).get<ObjectKind::BoolArray>();
        for (std::size_t i = 0; i < views.size(); ++i) {
            const std::optional<bool> parsed = tavo::text::parse_bool(views[i]);
            const bool invalid = slice.properties.is_invalid.has_value() &&
                                 (slice.properties.is_invalid->bytes[i / 8] & (0x80 >> (i % 8))) != 0;
            ASSERT_EQ(invalid, !parsed.has_value()) << '"' << views[i] << '"';
            ASSERT_EQ(values[i], parsed.value_or(false)) << '"' << views[i] << '"';
        }
    }
}
