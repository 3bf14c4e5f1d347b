// The table-slice body: column count, then per column slice its marker, values,
// property count and properties in their fixed order.

#include <gtest/gtest.h>

#include "tests/cpp/tavo/writer_test_util.hpp"

namespace {

using tavo::BitArray;
using tavo::ByteBuffer;
using tavo::ColumnSlice;
using tavo::Object;
using tavo::ObjectKind;
using tavo::Property;
using tavo::TableSlice;
using tavo::TavoWriter;
using namespace tavotest;

// Property names as they appear on the wire: a four-byte little-endian length, then the characters
// with no terminator. IsInvalid has 9 characters, hence 09 00 00 00; HasReplacedValue has 16,
// hence 10 00 00 00.
constexpr const char* kIsInvalid = "09 00 00 00 49 73 49 6E 76 61 6C 69 64";
constexpr const char* kErrorCode = "09 00 00 00 45 72 72 6F 72 43 6F 64 65";
constexpr const char* kHasReplacedValue = "10 00 00 00 48 61 73 52 65 70 6C 61 63 65 64 56 61 6C 75 65";

// A new buffer and writer for each call, so one case's bytes can't leak into the next. A failed
// write is recorded but doesn't stop the function: the bytes written so far still go to the
// caller's comparison.
std::string body_of(const TableSlice& slice) {
    ByteBuffer out;
    TavoWriter writer(out);
    EXPECT_TRUE(writer.write_table_slice(slice));
    return hex_of(out);
}

// Fixes the column count of the body at 01 00 00 00, so that a case differs only in what follows
// it.
TableSlice one_column(ColumnSlice column) {
    TableSlice slice;
    slice.columns.push_back(std::move(column));
    return slice;
}

// The spacing in bytes is free, because Bodies passes it through canon before comparing.
struct SliceCase {
    const char* name;
    TableSlice slice;
    std::string bytes;
};

std::vector<SliceCase> slice_cases() {
    std::vector<SliceCase> cases;
    cases.push_back({"no column slices", TableSlice{}, "00 00 00 00"});
    // After the count come the marker 91 4C 04, then 01 02 for plain Int values, a row count of 2,
    // and 7 and 9. The closing four zero bytes are the property count, which is written even when
    // there are no properties.
    cases.push_back({"Int column without properties", one_column({plain(int_array({7, 9})), {}}),
                     "01 00 00 00 91 4C 04 01 02 02 00 00 00 07 00 00 00 09 00 00 00 00 00 00 00"});
    {
        ColumnSlice column{plain(int_array({7, 0})), {}};
        // Rows fill a byte from its top bit down: {0, 1} becomes 0100 0000, that is 40. The count
        // in front of it is 2, the number of rows and not of bytes.
        column.properties.is_invalid = bools({0, 1}).encode_to_bit_array();
        // The first name in the concatenation must be a std::string, since two character pointers
        // can't be added.
        cases.push_back({"second row invalid", one_column(std::move(column)),
                         "01 00 00 00 91 4C 04 01 02 02 00 00 00 07 00 00 00 00 00 00 00"
                         " 01 00 00 00 " + std::string(kIsInvalid) + " 03 01 02 00 00 00 40"});
    }
    // Strings in a column are packed: the 4 after the row count is the byte total of 02 61 62 00,
    // that is one length byte and two characters for "ab" and a lone length byte for "".
    cases.push_back({"String column",
                     one_column({plain(Object::make<ObjectKind::StringArray>(string_list({"ab", ""}))), {}}),
                     "01 00 00 00 91 4C 04 01 0A 02 00 00 00 04 00 00 00 02 61 62 00 00 00 00 00"});
    {
        ColumnSlice column{plain(int_array({1})), {}};
        column.properties.is_invalid = bools({1}).encode_to_bit_array();
        column.properties.error_code = plain(int_array({5}));
        // A flag of 0 still yields a written property with the data byte 00. Being set is what
        // counts, not the flag's value.
        column.properties.has_replaced_value = bools({0}).encode_to_bit_array();
        // The other properties follow the fixed ones in the order they were pushed. With three
        // fixed and two others the property count is 05.
        column.properties.other_properties.push_back({"p", plain(Object::make<ObjectKind::Bool>(true))});
        // Not compared with the fixed names: written again under its own name.
        column.properties.other_properties.push_back({"IsInvalid", bools({1}).encode_to_bit_array()});
        cases.push_back({"all properties in their order", one_column(std::move(column)),
                         "01 00 00 00 91 4C 04 01 02 01 00 00 00 01 00 00 00"
                         " 05 00 00 00 " +
                             std::string(kIsInvalid) + " 03 01 01 00 00 00 80 " + kErrorCode +
                             " 01 02 01 00 00 00 05 00 00 00 " + kHasReplacedValue +
                             " 03 01 01 00 00 00 00"
                             " 01 00 00 00 70 01 01 01 00 00 00 01 " +
                             kIsInvalid + " 03 01 01 00 00 00 80"});
    }
    {
        ColumnSlice column{plain(int_array({1, 2})), {}};
        column.properties.is_invalid = bools({0, 1}).encode_to_bit_array();
        column.properties.error_code = plain(int_array({0, 4}));
        // HasReplacedValue is left unset here and leaves no placeholder: the count is 3, and "q"
        // follows ErrorCode directly.
        column.properties.other_properties.push_back({"q", plain(int_array({8, 8}))});
        cases.push_back({"IsInvalid and ErrorCode, then the others", one_column(std::move(column)),
                         "01 00 00 00 91 4C 04 01 02 02 00 00 00 01 00 00 00 02 00 00 00"
                         " 03 00 00 00 " +
                             std::string(kIsInvalid) + " 03 01 02 00 00 00 40 " + kErrorCode +
                             " 01 02 02 00 00 00 00 00 00 00 04 00 00 00"
                             " 01 00 00 00 71 01 02 02 00 00 00 08 00 00 00 08 00 00 00"});
    }
    {
        ColumnSlice column{plain(int_array({3})), {}};
        column.properties.has_replaced_value = bools({1}).encode_to_bit_array();
        cases.push_back({"only HasReplacedValue", one_column(std::move(column)),
                         "01 00 00 00 91 4C 04 01 02 01 00 00 00 03 00 00 00 01 00 00 00 " +
                             std::string(kHasReplacedValue) + " 03 01 01 00 00 00 80"});
    }
    {
        ColumnSlice column{plain(int_array({})), {}};
        // Both lengths of zero keep their headers: the bit array is 03 01 and a zero count, the
        // empty name is four zero bytes, and the empty Int array is 01 02 and a zero count. The
        // property count is therefore 2.
        column.properties.is_invalid = BitArray{};  // present with no rows: still written
        column.properties.other_properties.push_back({"", plain(int_array({}))});
        cases.push_back({"empty property name, empty arrays", one_column(std::move(column)),
                         "01 00 00 00 91 4C 04 01 02 00 00 00 00 02 00 00 00 " + std::string(kIsInvalid) +
                             " 03 01 00 00 00 00  00 00 00 00 01 02 00 00 00 00"});
    }
    {
        // Marker and property count are repeated for each column, and the element type may change
        // between them: 01 for Bool, 0A for String, 05 for Double.
        TableSlice slice;
        slice.columns.push_back({plain(Object::make<ObjectKind::BoolArray>(bools({1}))), {}});
        slice.columns.push_back({plain(Object::make<ObjectKind::StringArray>(string_list({"z"}))), {}});
        slice.columns.push_back({plain(Object::make<ObjectKind::DoubleArray>(std::vector<double>{1.0})), {}});
        cases.push_back({"three columns, three markers", std::move(slice),
                         "03 00 00 00"
                         " 91 4C 04 01 01 01 00 00 00 01 00 00 00 00"
                         " 91 4C 04 01 0A 01 00 00 00 02 00 00 00 01 7A 00 00 00 00"
                         " 91 4C 04 01 05 01 00 00 00 00 00 00 00 00 00 F0 3F 00 00 00 00"});
    }
    {
        // A stored run count is one less than the run's length, so {3} stands for 4 rows. The
        // bytes give the rows (04), the number of runs (01), the count byte 03, and then the
        // values with a count of their own. The error codes use the same layout with Long
        // elements, independently of the column's values.
        ColumnSlice column{tavo::RunLengthArray{int_array({6}), {3}}, {}};
        column.properties.error_code = tavo::RunLengthArray{Object::make<ObjectKind::Long>(std::int64_t{1}), {3}};
        cases.push_back({"run-length values and error codes", one_column(std::move(column)),
                         "01 00 00 00 91 4C 04 02 02 04 00 00 00 01 00 00 00 03 01 00 00 00 06 00 00 00"
                         " 01 00 00 00 " + std::string(kErrorCode) +
                             " 02 03 04 00 00 00 01 00 00 00 03 01 00 00 00 01 00 00 00 00 00 00 00"});
    }
    return cases;
}

TEST(TableSliceTest, Bodies) {
    for (const SliceCase& c : slice_cases()) EXPECT_EQ(body_of(c.slice), canon(c.bytes)) << c.name;
}

// Two slices go through one writer into one buffer. The second must start with its own column
// count and marker and end with a property count of zero; an IsInvalid carried over from the first
// would change those bytes.
TEST(TableSliceTest, PropertiesBelongToTheSliceNotTheColumn) {
    ColumnSlice flagged{plain(int_array({0})), {}};
    flagged.properties.is_invalid = bools({1}).encode_to_bit_array();
    const TableSlice first = one_column(std::move(flagged));
    const TableSlice second = one_column({plain(int_array({4})), {}});

    ByteBuffer out;
    TavoWriter writer(out);
    EXPECT_TRUE(writer.write_table_slice(first));
    EXPECT_TRUE(writer.write_table_slice(second));
    EXPECT_EQ(hex_of(out), canon("01 00 00 00 91 4C 04 01 02 01 00 00 00 00 00 00 00 01 00 00 00 " +
                                 std::string(kIsInvalid) +
                                 " 03 01 01 00 00 00 80"
                                 " 01 00 00 00 91 4C 04 01 02 01 00 00 00 04 00 00 00 00 00 00 00"));
}

}  // namespace
