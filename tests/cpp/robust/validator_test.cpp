// The structural validator is the oracle of the fuzz targets and of the
// robustness tests, so it must accept exactly the files the conversion writes
// and catch every framing fault. Here it meets known files and corruptions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cpp/support/hex.hpp"
#include "tests/cpp/support/tavo_validator.hpp"

namespace {

using tavotest::from_hex;
using tavotest::Strictness;
using tavotest::validate_tavo;

using Bytes = std::vector<std::uint8_t>;

Bytes concat(std::initializer_list<std::string_view> parts) {
    Bytes out;
    for (auto p : parts) {
        auto b = from_hex(p);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

constexpr std::string_view kFileHead = "91 4C 01 01 00 91 4C 02";
constexpr std::string_view kTableColumns1 =
    "01 00 00 00 0C 00 00 00 54 61 62 6C 65 43 6F 6C 75 6D 6E 73 02 01 01 00 00 00 00";
constexpr std::string_view kNameAndDataType =
    "02 00 00 00 04 00 00 00 4E 61 6D 65 0A 00 08 00 00 00 44 61 74 61 54 79 70 65 0C 00";
constexpr std::string_view kEnd = "91 4C 05";

// The conversion of "a\n1\n" with default arguments (106 bytes).
Bytes one_int_row() {
    return concat({kFileHead, kTableColumns1, "01 00 00 00", kNameAndDataType,
                   "01 01 00 00 00 61 01 01 00 00 00 02", "91 4C 03",
                   "01 00 00 00 91 4C 04 01 02 01 00 00 00 01 00 00 00 00 00 00 00", kEnd});
}

// The conversion of "a\n1\nx\n" with sample_rows 1: the second row is invalid.
Bytes int_with_invalid_row() {
    return concat({kFileHead, kTableColumns1, "01 00 00 00", kNameAndDataType,
                   "01 01 00 00 00 61 01 01 00 00 00 02", "91 4C 03",
                   "01 00 00 00 91 4C 04 01 02 02 00 00 00 01 00 00 00 00 00 00 00"
                   " 01 00 00 00 09 00 00 00 49 73 49 6E 76 61 6C 69 64 03 01 02 00 00 00 40",
                   kEnd});
}

// A String column "s" holding "ab" and the empty (invalid) text.
constexpr std::string_view kStringSliceBody =
    "01 00 00 00 91 4C 04 01 0A 02 00 00 00 04 00 00 00 02 61 62 00"
    " 01 00 00 00 09 00 00 00 49 73 49 6E 76 61 6C 69 64 03 01 02 00 00 00 40";
Bytes string_column() {
    return concat({kFileHead, kTableColumns1, "01 00 00 00", kNameAndDataType,
                   "01 01 00 00 00 73 01 01 00 00 00 0A", "91 4C 03", kStringSliceBody, kEnd});
}

// One Int column and a table slice of zero rows, which the conversion never writes.
Bytes empty_int_slice() {
    return concat({kFileHead, kTableColumns1, "01 00 00 00", kNameAndDataType,
                   "01 01 00 00 00 61 01 01 00 00 00 02", "91 4C 03",
                   "01 00 00 00 91 4C 04 01 02 00 00 00 00 00 00 00 00", kEnd});
}

// The empty document: no columns, no declarations, no slices.
Bytes empty_table() {
    return concat({kFileHead,
                   "01 00 00 00 0C 00 00 00 54 61 62 6C 65 43 6F 6C 75 6D 6E 73 02 01 00 00 00 00 00",
                   "00 00 00 00 00 00 00 00", kEnd});
}

TEST(Validator, AcceptsTheOneRowFile) {
    Bytes file = one_int_row();
    ASSERT_EQ(file.size(), 106u);
    auto result = validate_tavo(file);
    ASSERT_TRUE(result) << result.error().to_string();
    ASSERT_EQ(result->columns.size(), 1u);
    EXPECT_EQ(result->columns[0].name, "a");
    EXPECT_EQ(result->columns[0].type, 0x02);
    EXPECT_EQ(result->row_count, 1u);
    EXPECT_EQ(result->slice_rows, std::vector<std::uint64_t>{1});
    EXPECT_EQ(result->invalid_cells, 0u);
}

TEST(Validator, AcceptsInvalidRowsAndCountsThem) {
    auto result = validate_tavo(int_with_invalid_row());
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->row_count, 2u);
    EXPECT_EQ(result->invalid_cells, 1u);

    auto strings = validate_tavo(string_column());
    ASSERT_TRUE(strings) << strings.error().to_string();
    EXPECT_EQ(strings->columns[0], (tavotest::ColumnSchema{"s", 0x0A}));
    EXPECT_EQ(strings->row_count, 2u);
    EXPECT_EQ(strings->invalid_cells, 1u);
}

TEST(Validator, AcceptsTheEmptyTable) {
    Bytes file = empty_table();
    ASSERT_EQ(file.size(), 5u + 3u + 35u + 3u);
    auto result = validate_tavo(file);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(result->columns.empty());
    EXPECT_TRUE(result->slice_rows.empty());
    EXPECT_EQ(result->row_count, 0u);
}

TEST(Validator, AcceptsSeveralSlicesAndTwoColumns) {
    // Columns "x" (Int) and "y" (Double); slices of 2 rows and 1 row.
    Bytes file = concat({kFileHead,
                         "01 00 00 00 0C 00 00 00 54 61 62 6C 65 43 6F 6C 75 6D 6E 73 02 01 02 00 00 00 00",
                         "02 00 00 00", kNameAndDataType,
                         "01 01 00 00 00 78 01 01 00 00 00 02 01 01 00 00 00 79 01 01 00 00 00 05",
                         "91 4C 03 02 00 00 00",
                         "91 4C 04 01 02 02 00 00 00 07 00 00 00 09 00 00 00 00 00 00 00",
                         "91 4C 04 01 05 02 00 00 00 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 F0 BF 00 00 00 00",
                         "91 4C 03 02 00 00 00",
                         "91 4C 04 01 02 01 00 00 00 05 00 00 00 00 00 00 00",
                         "91 4C 04 01 05 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", kEnd});
    auto result = validate_tavo(file);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->columns, (std::vector<tavotest::ColumnSchema>{{"x", 0x02}, {"y", 0x05}}));
    EXPECT_EQ(result->slice_rows, (std::vector<std::uint64_t>{2, 1}));
    EXPECT_EQ(result->row_count, 3u);
}

TEST(Validator, FormatModeAcceptsEncodingsAndPropertiesTheConversionNeverWrites) {
    // One Int column of four rows as the run-length array [2,0] x [7,9], with
    // all three fixed properties and one further property.
    constexpr std::string_view body =
        "01 00 00 00 91 4C 04"
        " 02 02 04 00 00 00 02 00 00 00 02 00 02 00 00 00 07 00 00 00 09 00 00 00"
        " 04 00 00 00"
        " 09 00 00 00 49 73 49 6E 76 61 6C 69 64 03 01 04 00 00 00 10"
        " 09 00 00 00 45 72 72 6F 72 43 6F 64 65 01 02 04 00 00 00 00 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00"
        " 10 00 00 00 48 61 73 52 65 70 6C 61 63 65 64 56 61 6C 75 65 03 01 04 00 00 00 00"
        " 04 00 00 00 75 6E 69 74 01 0A 01 00 00 00 03 00 00 00 02 6B 67";
    Bytes file = concat({kFileHead, kTableColumns1, "01 00 00 00", kNameAndDataType,
                         "01 01 00 00 00 61 01 01 00 00 00 02", "91 4C 03", body, kEnd});
    auto loose = validate_tavo(file, Strictness::Format);
    ASSERT_TRUE(loose) << loose.error().to_string();
    EXPECT_EQ(loose->row_count, 4u);
    EXPECT_FALSE(validate_tavo(file, Strictness::Converter));
}

TEST(Validator, FormatModeChecksPerRowPropertyLengths) {
    // "ErrorCode" with three elements for four rows.
    constexpr std::string_view body =
        "01 00 00 00 91 4C 04 01 02 04 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00"
        " 01 00 00 00 09 00 00 00 45 72 72 6F 72 43 6F 64 65 01 02 03 00 00 00"
        " 00 00 00 00 00 00 00 00 00 00 00 00";
    Bytes file = concat({kFileHead, kTableColumns1, "01 00 00 00", kNameAndDataType,
                         "01 01 00 00 00 61 01 01 00 00 00 02", "91 4C 03", body, kEnd});
    auto result = validate_tavo(file, Strictness::Format);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("\"ErrorCode\""), std::string::npos) << result.error().to_string();
}

TEST(Validator, EveryTruncationIsCaught) {
    for (const Bytes& file : {one_int_row(), int_with_invalid_row(), string_column(), empty_table()}) {
        for (std::size_t n = 0; n < file.size(); ++n) {
            std::span<const std::uint8_t> prefix(file.data(), n);
            EXPECT_FALSE(validate_tavo(prefix, Strictness::Format)) << "prefix of " << n << " bytes accepted";
        }
    }
}

TEST(Validator, TrailingBytesAreReportedAtTheTableEnd) {
    Bytes file = one_int_row();
    file.push_back(0x00);
    auto result = validate_tavo(file);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().offset, 106u);
    EXPECT_NE(result.error().message.find("trail"), std::string::npos);

    Bytes twice = one_int_row();
    for (std::uint8_t b : from_hex(kEnd)) twice.push_back(b);
    EXPECT_FALSE(validate_tavo(twice));
}

struct Corruption {
    const char* what;
    Bytes (*base)();
    std::size_t offset;              // byte to overwrite
    std::string_view replacement;    // hex
    std::size_t fault_offset;        // where the validator must point
    bool format_mode_accepts = false;  // only the conversion's own rules are broken
};

// Offsets into one_int_row(): the metadata body starts at 8, "TableColumns"
// value at 30, the column count at 35, the declaration count at 39, the
// "DataType" declaration's type at 65, column 0's type id at 78, the slice marker
// at 79, the slice column count at 82, the ColumnSlice marker at 86, its value
// array at 89 (count 91, element 95), the property count at 99, the end at 103.
// int_with_invalid_row() has its second element at 99, the property name at 107
// and the bit array at 120 (bit count 122, bits 126). string_column() has the
// packed total at 95, the items at 99 and 102, the bit array at 120 (bits 126).
const Corruption kCorruptions[] = {
    {"first marker byte", one_int_row, 0, "92", 0},
    {"file header id", one_int_row, 2, "02", 0},
    {"major version", one_int_row, 3, "02", 3},
    {"minor version", one_int_row, 4, "01", 3},
    {"metadata marker id", one_int_row, 7, "03", 5},
    {"negative entry count", one_int_row, 8, "FF FF FF FF", 8},
    {"TableColumns says 2", one_int_row, 30, "02", 35, true},
    {"table-level default flag 02", one_int_row, 34, "02", 34},
    {"declaration count 0", one_int_row, 39, "00", 39},
    {"declaration count 3", one_int_row, 39, "03", 71},
    {"DataType declared as String", one_int_row, 65, "0A", 39},
    {"DataType 0B is no type", one_int_row, 78, "0B", 73},
    {"DataType Float is never inferred", one_int_row, 78, "04", 73},
    {"slice marker id 04", one_int_row, 81, "04", 79},
    {"slice column count 2", one_int_row, 82, "02", 82},
    {"column slice marker id 03", one_int_row, 88, "03", 86},
    {"unknown array encoding", one_int_row, 89, "04", 89},
    {"column type differs from the declared one", one_int_row, 90, "01", 89},
    {"run-length array", one_int_row, 89, "02", 89},
    {"negative property count", one_int_row, 99, "00 00 00 80", 99},
    {"end marker id 06", one_int_row, 105, "06", 103},
    {"slice without rows", empty_int_slice, 0, "", 79, true},
    {"bit count 3 for 2 rows", int_with_invalid_row, 122, "03", 120},
    {"bit set past the bit count", int_with_invalid_row, 126, "60", 126},
    {"IsInvalid with no bit set", int_with_invalid_row, 126, "00", 120, true},
    {"bit array with type Int", int_with_invalid_row, 121, "02", 121},
    {"invalid Int row not zero", int_with_invalid_row, 99, "01", 89, true},
    {"unknown property name", int_with_invalid_row, 111, "58", 107, true},
    {"packed total one too large", string_column, 95, "05", 103},
    {"packed total one too small", string_column, 95, "03", 102},
    {"packed length not shortest", string_column, 99, "82 00", 99},
    {"invalid UTF-8 in a string", string_column, 101, "FF", 99},
    {"invalid row holds text", string_column, 126, "C0", 89, true},
    {"valid row is empty", string_column, 126, "00", 89, true},
};

TEST(Validator, CorruptionsAreCaughtWhereTheyAre) {
    for (const Corruption& c : kCorruptions) {
        Bytes file = c.base();
        Bytes patch = from_hex(c.replacement);
        ASSERT_LE(c.offset + patch.size(), file.size()) << c.what;
        std::copy(patch.begin(), patch.end(), file.begin() + c.offset);
        auto strict = validate_tavo(file, Strictness::Converter);
        if (strict) {
            ADD_FAILURE() << c.what << " accepted";
            continue;
        }
        EXPECT_EQ(strict.error().offset, c.fault_offset) << c.what << ": " << strict.error().to_string();
        EXPECT_EQ(bool(validate_tavo(file, Strictness::Format)), c.format_mode_accepts) << c.what;
    }
}

TEST(Validator, HugeCountsFailWithoutAllocating) {
    // A column count of 2,147,483,647 in a file of a few dozen bytes, and a
    // string array claiming that many items.
    Bytes columns = one_int_row();
    std::copy_n(from_hex("FF FF FF 7F").begin(), 4, columns.begin() + 35);
    EXPECT_FALSE(validate_tavo(columns, Strictness::Format));

    Bytes items = string_column();
    std::copy_n(from_hex("FF FF FF 7F").begin(), 4, items.begin() + 91);
    EXPECT_FALSE(validate_tavo(items, Strictness::Format));
}

TEST(Validator, Utf8Rules) {
    struct Case {
        std::string_view hex;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"61 00 7F", true},
        {"C3 A9", true},
        {"E2 82 AC", true},
        {"F0 9F 98 80", true},
        {"F4 8F BF BF", true},        // U+10FFFF
        {"ED 9F BF", true},           // U+D7FF, just below the surrogates
        {"FF", false},
        {"80", false},                // lone continuation byte
        {"C0 AF", false},             // overlong "/"
        {"C1 BF", false},
        {"E0 80 AF", false},          // overlong, three bytes
        {"F0 80 80 AF", false},       // overlong, four bytes
        {"ED A0 80", false},          // U+D800
        {"ED BF BF", false},          // U+DFFF
        {"F4 90 80 80", false},       // above U+10FFFF
        {"F5 80 80 80", false},
        {"E2 82", false},             // cut short
        {"61 F0 9F 98", false},
        {"C3 41", false},             // continuation missing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tavotest::is_valid_utf8(tavotest::hex_bytes(c.hex)), c.valid) << c.hex;
    }
}

}  // namespace
