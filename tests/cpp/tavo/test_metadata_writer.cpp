// The table-metadata body: table-level entries, column count, declarations of
// the column metadata properties by first occurrence, and the column values.

#include <gtest/gtest.h>

#include <random>

#include "tests/cpp/tavo/writer_test_util.hpp"

namespace {

using tavo::ByteBuffer;
using tavo::ColumnMetadata;
using tavo::Metadata;
using tavo::Object;
using tavo::ObjectKind;
using tavo::TableMetadata;
using tavo::TavoWriter;
using tavo::ValueType;
using namespace tavotest;

// These constants hold hex text, not raw bytes. A name is written as a 32-bit length, low byte
// first, then its characters: 0C 00 00 00 is 12, the length of "TableColumns". The value type is
// not included, so users append 02 for Int.
constexpr const char* kTableColumnsName = "0C 00 00 00 54 61 62 6C 65 43 6F 6C 75 6D 6E 73";
// After length 4 and the name come the type 0A (String) and the flag 00, which says that no
// default value follows.
constexpr const char* kNameDeclaration = "04 00 00 00 4E 61 6D 65 0A 00";
// The type is 0C (Binary) because the property's value is a byte string holding one value type id,
// such as 0A for a String column.
constexpr const char* kDataTypeDeclaration = "08 00 00 00 44 61 74 61 54 79 70 65 0C 00";

Object int_value(std::int32_t v) { return Object::make<ObjectKind::Int>(v); }

// Gives the table one table-level entry whose Int value equals the number of columns. The cases in
// body_cases do not use this helper, so their tables start with 00 00 00 00 unless they add
// entries themselves.
TableMetadata with_table_columns(std::vector<ColumnMetadata> columns) {
    TableMetadata table;
    // The size has to be read before the columns are moved out below; afterwards the parameter no
    // longer reliably holds them.
    table.metadata.push_back(
        {"TableColumns", int_value(static_cast<std::int32_t>(columns.size())), std::nullopt});
    table.columns = std::move(columns);
    return table;
}

// Returns the body as hex text, starting at the table-level entry count with no section marker in
// front. The check inside is non-fatal, so after a failed write the caller still compares whatever
// bytes reached the buffer.
std::string body_of(const TableMetadata& table) {
    ByteBuffer out;
    TavoWriter writer(out);
    EXPECT_TRUE(writer.write_table_metadata(table));
    return hex_of(out);
}

TEST(TableMetadataTest, EmptyTable) {
    const std::string body = body_of(with_table_columns({}));
    // After the name come type 02, value flag 01, the Int 0 and default flag 00, then column count
    // 0 and property count 0. With no columns, even the two reserved declarations are left out.
    EXPECT_EQ(body, canon(std::string("01 00 00 00 ") + kTableColumnsName +
                          " 02 01 00 00 00 00 00  00 00 00 00  00 00 00 00"));
    // Hex text of n bytes takes 3n - 1 characters, two digits each with a space between, so 104
    // characters give (104 + 1) / 3 = 35 bytes: 4 + 16 + 7 + 4 + 4.
    EXPECT_EQ((body.size() + 1) / 3, 35u);
}

TEST(TableMetadataTest, OneStringColumn) {
    const std::string body = body_of(with_table_columns({{"a", ValueType::String, {}}}));
    // Column count 1 and property count 2 precede the declarations. The column then writes one
    // flagged value per declaration: 01, length 1, 61 for its name, and 01, length 1, 0A for its
    // type.
    EXPECT_EQ(body, canon(std::string("01 00 00 00 ") + kTableColumnsName +
                          " 02 01 01 00 00 00 00"
                          " 01 00 00 00 02 00 00 00 " +
                          kNameDeclaration + " " + kDataTypeDeclaration +
                          " 01 01 00 00 00 61 01 01 00 00 00 0A"));
    EXPECT_EQ((body.size() + 1) / 3, 71u);
}

TEST(TableMetadataTest, TwoColumnsShareTheTwoDeclarations) {
    const std::string body =
        body_of(with_table_columns({{"x", ValueType::Int, {}}, {"y", ValueType::Double, {}}}));
    // The second column adds just its own 12 bytes of values, since declarations belong to the
    // table and not to a column. The values run column by column: x with 02, then y with 05.
    EXPECT_EQ(body, canon(std::string("01 00 00 00 ") + kTableColumnsName +
                          " 02 01 02 00 00 00 00"
                          " 02 00 00 00 02 00 00 00 " +
                          kNameDeclaration + " " + kDataTypeDeclaration +
                          " 01 01 00 00 00 78 01 01 00 00 00 02 01 01 00 00 00 79 01 01 00 00 00 05"));
}

struct BodyCase {
    const char* name;
    TableMetadata table;
    // The spacing may be uneven, because Bodies passes this text through canon before comparing
    // it.
    std::string bytes;
};

std::vector<BodyCase> body_cases() {
    std::vector<BodyCase> cases;
    // A table with at least one column declares these two first, so the property counts in the
    // cases below are two more than the number of other distinct names.
    const std::string reserved = std::string(kNameDeclaration) + " " + kDataTypeDeclaration;
    {
        TableMetadata t;
        // Column b has no "unit", so its row ends with the lone flag 00. A column needs one flag
        // for each declared property, or the reader could not tell which property a value belongs
        // to.
        t.columns.push_back({"a", ValueType::Double, {{"unit", text("kg"), std::nullopt}}});
        t.columns.push_back({"b", ValueType::Int, {}});
        cases.push_back({"unit declared once, absent value flagged 00", std::move(t),
                         "00 00 00 00 02 00 00 00 03 00 00 00 " + reserved +
                             " 04 00 00 00 75 6E 69 74 0A 00"
                             " 01 01 00 00 00 61 01 01 00 00 00 05 01 02 00 00 00 6B 67"
                             " 01 01 00 00 00 62 01 01 00 00 00 02 00"});
    }
    {
        // The declaration takes type and default of the first occurrence; each
        // column's value is written with its own type all the same.
        TableMetadata t;
        t.columns.push_back({"p", ValueType::Int, {{"w", int_value(1), int_value(9)}}});
        // The second "w" is a String where the declaration says Int. Its value is still written as
        // length 1 and 7A, while its default 3 appears nowhere in the output.
        t.columns.push_back({"q", ValueType::String, {{"w", text("z"), int_value(3)}}});
        cases.push_back({"first occurrence gives type and default", std::move(t),
                         "00 00 00 00 02 00 00 00 03 00 00 00 " + reserved +
                             " 01 00 00 00 77 02 01 09 00 00 00"
                             " 01 01 00 00 00 70 01 01 00 00 00 02 01 01 00 00 00"
                             " 01 01 00 00 00 71 01 01 00 00 00 0A 01 01 00 00 00 7A"});
    }
    {
        TableMetadata t;
        // Three entries add just one declaration, so the property count is 3. The Ints 7 and 1 do
        // not reach the output; the row carries the column's real name "n" and its type 0A.
        t.columns.push_back({"n",
                             ValueType::String,
                             {{"Name", int_value(7), std::nullopt},
                              {"DataType", int_value(1), std::nullopt},
                              {"unit", text("m"), std::nullopt}}});
        cases.push_back({"entries named like the reserved properties are hidden", std::move(t),
                         "00 00 00 00 01 00 00 00 03 00 00 00 " + reserved +
                             " 04 00 00 00 75 6E 69 74 0A 00"
                             " 01 01 00 00 00 6E 01 01 00 00 00 0A 01 01 00 00 00 6D"});
    }
    {
        // Order of first occurrence is b, c, a: not the order of the names.
        TableMetadata t;
        t.columns.push_back({"a", ValueType::Int, {{"b", int_value(1), std::nullopt}}});
        // Column a has already introduced "b", so this column adds "c" and then "a". Its row
        // follows the declarations rather than its own entry order: b = 4, c = 2, a = 3.
        t.columns.push_back({"b",
                             ValueType::Int,
                             {{"c", int_value(2), std::nullopt},
                              {"a", int_value(3), std::nullopt},
                              {"b", int_value(4), std::nullopt}}});
        t.columns.push_back({"c", ValueType::Int, {}});
        cases.push_back({"declarations in order of first occurrence", std::move(t),
                         "00 00 00 00 03 00 00 00 05 00 00 00 " + reserved +
                             " 01 00 00 00 62 02 00  01 00 00 00 63 02 00  01 00 00 00 61 02 00"
                             " 01 01 00 00 00 61 01 01 00 00 00 02  01 01 00 00 00  00  00"
                             " 01 01 00 00 00 62 01 01 00 00 00 02  01 04 00 00 00  01 02 00 00 00"
                             "   01 03 00 00 00"
                             " 01 01 00 00 00 63 01 01 00 00 00 02  00 00 00"});
    }
    {
        TableMetadata t;
        // The property count stays 3 and the row holds "kg" (6B 67); "lb" is dropped.
        t.columns.push_back({"a",
                             ValueType::Int,
                             {{"unit", text("kg"), std::nullopt}, {"unit", text("lb"), std::nullopt}}});
        cases.push_back({"a repeated name in one column: its first entry", std::move(t),
                         "00 00 00 00 01 00 00 00 03 00 00 00 " + reserved +
                             " 04 00 00 00 75 6E 69 74 0A 00"
                             " 01 01 00 00 00 61 01 01 00 00 00 02 01 02 00 00 00 6B 67"});
    }
    {
        TableMetadata t;
        // Here the default flag is 01 and the Int 0 follows it. Table-level entries carry type,
        // value and default together, so both "k" entries are written in full, each with its own
        // type.
        t.metadata.push_back({"k", int_value(5), int_value(0)});
        t.metadata.push_back({"k", text("v"), std::nullopt});
        cases.push_back({"table-level default, repeated names written as they are", std::move(t),
                         "02 00 00 00"
                         " 01 00 00 00 6B 02 01 05 00 00 00 01 00 00 00 00"
                         " 01 00 00 00 6B 0A 01 01 00 00 00 76 00"
                         " 00 00 00 00 00 00 00 00"});
    }
    {
        TableMetadata t;
        // An empty default is not the same as no default: it is written as flag 01 and length 0,
        // whereas the missing default of "flag" is a single 00.
        t.metadata.push_back({"bin", Object::make<ObjectKind::Binary>(tavo::ByteString{0xAB}),
                              Object::make<ObjectKind::Binary>(tavo::ByteString{})});
        t.metadata.push_back({"flag", Object::make<ObjectKind::Bool>(true), std::nullopt});
        cases.push_back({"table-level values unpacked", std::move(t),
                         "02 00 00 00"
                         " 03 00 00 00 62 69 6E 0C 01 01 00 00 00 AB 01 00 00 00 00"
                         " 04 00 00 00 66 6C 61 67 01 01 01 00"
                         " 00 00 00 00 00 00 00 00"});
    }
    {
        TableMetadata t;
        // The spaces are kept (20 61 20 62), and the empty name is still a present value, written
        // as flag 01 with length 0. Three columns, two of them identical, still write three rows.
        t.columns.push_back({" a b", ValueType::String, {}});
        t.columns.push_back({"", ValueType::Bool, {}});
        t.columns.push_back({" a b", ValueType::String, {}});
        cases.push_back({"column names as they are; repeats do not reduce declarations", std::move(t),
                         "00 00 00 00 03 00 00 00 02 00 00 00 " + reserved +
                             " 01 04 00 00 00 20 61 20 62 01 01 00 00 00 0A"
                             " 01 00 00 00 00 01 01 00 00 00 01"
                             " 01 04 00 00 00 20 61 20 62 01 01 00 00 00 0A"});
    }
    return cases;
}

TEST(TableMetadataTest, Bodies) {
    for (const BodyCase& c : body_cases()) {
        EXPECT_EQ(body_of(c.table), canon(c.bytes)) << c.name;
    }
}

// Builds the length-prefixed form of a name without using the writer. The shifts 0, 8, 16 and 24
// emit the low byte first, so a 3-byte name starts 03 00 00 00, and a zero byte inside the name is
// kept.
std::string name_hex(std::string_view name) {
    std::vector<std::uint8_t> bytes;
    const auto n = static_cast<std::uint32_t>(name.size());
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(n >> shift));
    bytes.insert(bytes.end(), name.begin(), name.end());
    return hex_of(bytes);
}

TEST(TableMetadataTest, DeclarationsMatchAPlainFirstOccurrenceScan) {
    // Many columns drawing names from a small pool that includes the empty name,
    // prefixes of each other and the reserved names, so that sorting has ties
    // and near-equal keys; the declarations must be exactly the names in order
    // of first occurrence with the type of that occurrence.
    const std::vector<std::string> pool = {"", "a", "ab", "b", "Name", "DataType", "name", std::string("a\0b", 3), "zz"};
    // The fixed seed makes every run draw the same tables, so a round number in a failure message
    // can be reproduced.
    std::mt19937 random(5);
    for (int round = 0; round < 40; ++round) {
        TableMetadata table;
        // At least one column is needed, because a table without columns declares nothing, not
        // even the reserved names the expected list starts with.
        const std::size_t columns = 1 + random() % 30;
        for (std::size_t c = 0; c < columns; ++c) {
            ColumnMetadata column{"c", ValueType::Int, {}};
            const std::size_t entries = random() % 4;
            for (std::size_t e = 0; e < entries; ++e) {
                const std::string& name = pool[random() % pool.size()];
                // The same name may come with an Int or a String, so the declared type reveals
                // which occurrence the writer took it from.
                column.metadata.push_back(
                    {name, random() % 2 ? int_value(1) : text("t"), std::nullopt});
            }
            table.columns.push_back(std::move(column));
        }

        // Starting with the reserved names makes the scan treat entries called "Name" or
        // "DataType" as already seen, so their own types are never used.
        std::vector<std::pair<std::string, std::uint8_t>> expected = {{"Name", 0x0A}, {"DataType", 0x0C}};
        for (const ColumnMetadata& column : table.columns) {
            for (const Metadata& entry : column.metadata) {
                bool seen = false;
                for (const auto& [name, type] : expected) seen = seen || name == entry.name;
                if (!seen) expected.emplace_back(entry.name, tavo::to_byte(entry.value.value_type()));
            }
        }
        std::string prefix = "00 00 00 00 ";
        // One low byte is enough for each count: there are at most 30 columns, and at most 9
        // declarations, the two reserved names plus the seven others in the pool.
        const std::uint8_t count_bytes[] = {static_cast<std::uint8_t>(columns), 0, 0, 0,
                                            static_cast<std::uint8_t>(expected.size()), 0, 0, 0};
        prefix += to_hex(count_bytes, 8);
        for (const auto& [name, type] : expected) {
            // The second byte is the default flag, 00 because the random entries carry no default.
            const std::uint8_t tail[] = {type, 0};
            prefix.append(" ").append(name_hex(name)).append(" ").append(to_hex(tail, 2));
        }
        const std::string body = body_of(table);
        ASSERT_GE(body.size(), prefix.size());
        // The comparison stops after the declarations; the column values that follow are covered
        // by the fixed cases in Bodies.
        EXPECT_EQ(body.substr(0, prefix.size()), prefix) << "round " << round;
    }
}

}  // namespace
