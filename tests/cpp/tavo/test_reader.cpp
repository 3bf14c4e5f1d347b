// The format library's reader on byte examples: what it decodes each encoding
// to, where it reads in place, and where it refuses (offset and reason). The
// Python suite checks every failure text against the same fixtures; here the
// decoded forms themselves are checked.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tavo/reader/tavo_reader.hpp"
#include "tests/cpp/support/hex.hpp"

namespace {

using tavo::DecodedArray;
using tavo::ObjectKind;
using tavo::TavoReader;
using tavo::ValueType;
using tavotest::from_hex;

// The converter's output for "a\n1\n".
constexpr const char* kWholeFile =
    "91 4C 01 01 00 91 4C 02 01 00 00 00 0C 00 00 00 54 61 62 6C 65 43 6F 6C 75 6D 6E 73"
    "02 01 01 00 00 00 00 01 00 00 00 02 00 00 00 04 00 00 00 4E 61 6D 65 0A 00 08 00 00"
    "00 44 61 74 61 54 79 70 65 0C 00 01 01 00 00 00 61 01 01 00 00 00 02 91 4C 03 01 00"
    "00 00 91 4C 04 01 02 01 00 00 00 01 00 00 00 00 00 00 00 91 4C 05";

// A file of one column named "a" of type `type` (hex) whose single slice holds
// `column` (hex) after its ColumnSlice marker.
std::vector<std::uint8_t> one_column(const char* type, const std::string& column) {
    return from_hex(std::string("91 4C 01 01 00 91 4C 02 00 00 00 00 01 00 00 00 02 00 00 00"
                                "04 00 00 00 4E 61 6D 65 0A 00 08 00 00 00 44 61 74 61 54 79 70 65 0C 00"
                                "01 01 00 00 00 61 01 01 00 00 00 ") +
                    type + " 91 4C 03 01 00 00 00 91 4C 04 " + column + " 91 4C 05");
}

// Offset of the values of a one_column file: just past its ColumnSlice marker.
std::size_t values_at(const std::vector<std::uint8_t>& file) {
    for (std::size_t i = file.size() - 3; i-- > 0;)
        if (file[i] == 0x91 && file[i + 1] == 0x4C && file[i + 2] == 0x04) return i + 3;
    return 0;
}

tavo::DecodedSlice only_slice(const std::vector<std::uint8_t>& file, tavo::ReadOptions options = {}) {
    TavoReader reader(file.data(), file.size(), options);
    auto meta = reader.read_metadata();
    EXPECT_TRUE(meta) << meta.error().message();
    auto slice = reader.next_slice();
    EXPECT_TRUE(slice && *slice) << (slice ? "no slice" : slice.error().message());
    auto end = reader.next_slice();
    EXPECT_TRUE(end && !*end);
    return std::move(**slice);
}

std::vector<int> bits_of(const DecodedArray& a) {
    std::vector<int> out;
    for (std::uint32_t i = 0; i < a.count; ++i) out.push_back((a.values[i / 8] >> (i % 8)) & 1);
    return out;
}

std::vector<std::string> items_of(const DecodedArray& a) {
    std::vector<std::string> out;
    const std::int32_t* off = a.item_offsets();
    for (std::uint32_t i = 0; i < a.count; ++i)
        out.emplace_back(reinterpret_cast<const char*>(a.owned.data()) + off[i], off[i + 1] - off[i]);
    return out;
}

TEST(TavoReaderTest, WholeFileExample) {
    const auto file = from_hex(kWholeFile);
    TavoReader reader(file.data(), file.size());
    auto meta = reader.read_metadata();
    ASSERT_TRUE(meta) << meta.error().message();
    ASSERT_EQ(meta->entries.size(), 1u);
    EXPECT_EQ(meta->entries[0].name, "TableColumns");
    EXPECT_EQ(meta->entries[0].value.get<ObjectKind::Int>(), 1);
    ASSERT_EQ(meta->columns.size(), 1u);
    EXPECT_EQ(meta->columns[0].name, "a");
    EXPECT_EQ(meta->columns[0].data_type, ValueType::Int);
    EXPECT_EQ(meta->columns[0].metadata.size(), 2u);  // Name and DataType, both carried
    auto slice = reader.next_slice();
    ASSERT_TRUE(slice && *slice);
    EXPECT_EQ((*slice)->rows, 1u);
    std::int32_t v;
    std::memcpy(&v, (*slice)->columns[0].values.values, 4);
    EXPECT_EQ(v, 1);
    EXPECT_TRUE((*slice)->columns[0].validity.empty());
}

TEST(TavoReaderTest, EncodingsDecodeToOneForm) {
    // Plain Bool bytes, a bit array and runs all give bits, least significant first.
    EXPECT_EQ(bits_of(only_slice(one_column("01", "01 01 03 00 00 00 01 00 01 00 00 00 00")).columns[0].values),
              (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(bits_of(only_slice(one_column("01", "03 01 09 00 00 00 B0 80 00 00 00 00")).columns[0].values),
              (std::vector<int>{1, 0, 1, 1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(bits_of(only_slice(one_column("01", "02 01 05 00 00 00 02 00 00 00 00 03 02 00 00 00 01 00"
                                                  " 00 00 00 00")).columns[0].values),
              (std::vector<int>{1, 0, 0, 0, 0}));
    // Strings: items back to back with offsets; runs repeat items.
    EXPECT_EQ(items_of(only_slice(one_column("0A", "01 0A 02 00 00 00 04 00 00 00 02 61 62 00 00 00 00 00"))
                           .columns[0].values),
              (std::vector<std::string>{"ab", ""}));
    EXPECT_EQ(items_of(only_slice(one_column("0A", "02 0A 03 00 00 00 02 00 00 00 01 00 02 00 00 00 05 00 00 00"
                                                   " 02 C3 BC 01 62 00 00 00 00")).columns[0].values),
              (std::vector<std::string>{"\xC3\xBC", "\xC3\xBC", "b"}));
    // Run-length Int [2, 0] over [7, 9].
    const auto runs = only_slice(one_column("02", "02 02 04 00 00 00 02 00 00 00 02 00 02 00 00 00 07 00 00 00"
                                                  " 09 00 00 00 00 00 00 00"));
    std::int32_t v[4];
    std::memcpy(v, runs.columns[0].values.values, sizeof v);
    EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{7, 7, 7, 9}));
}

TEST(TavoReaderTest, InvalidFlagsBecomeValidityBits) {
    const auto slice = only_slice(one_column("02", "01 02 03 00 00 00 01 00 00 00 00 00 00 00 03 00 00 00"
                                                   " 01 00 00 00 09 00 00 00 49 73 49 6E 76 61 6C 69 64"
                                                   " 03 01 03 00 00 00 40"));
    const auto& col = slice.columns[0];
    EXPECT_EQ(col.invalid_count, 1u);
    ASSERT_FALSE(col.validity.empty());
    EXPECT_EQ(col.validity.data()[0], 0x05);  // rows 0 and 2 valid, unused bits clear
}

TEST(TavoReaderTest, PlainValuesAreReadInPlaceUnlessMisaligned) {
    // Long values; find where they sit in the file.
    const auto file = one_column("03", "01 03 02 00 00 00 05 00 00 00 00 00 00 00 06 00 00 00 00 00 00 00 00 00 00 00");
    const std::uint8_t* in_file = file.data() + values_at(file) + 6;
    ASSERT_EQ(in_file[0], 5);
    const auto in_place = only_slice(file, tavo::ReadOptions{false});
    EXPECT_EQ(in_place.columns[0].values.values, in_file);
    const auto aligned = only_slice(file);
    const auto* p = aligned.columns[0].values.values;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
    EXPECT_EQ(p == in_file, reinterpret_cast<std::uintptr_t>(in_file) % 8 == 0);
    EXPECT_EQ(std::memcmp(p, in_file, 16), 0);
}

struct Fault {
    std::vector<std::uint8_t> file;
    std::size_t offset;  // past the column's values offset, for one_column files
    const char* reason;
    bool in_column = true;
};

TEST(TavoReaderTest, FaultsNameTheirByte) {
    const Fault faults[] = {
        // A table-level entry's value flag is fixed at 01.
        {from_hex("914c010100914c0201000000010000006b0100000000000000000000914c05"), 18,
         "table metadata: metadata entry 0 value flag is 00", false},
        {from_hex("91 4C 01 02 00"), 3, "unsupported version 2.0", false},
        // A column taking an invalid 'DataType' from the declaration's
        // default: its value flag, not bytes it does not have.
        {from_hex("91 4C 01 01 00 91 4C 02 00 00 00 00 01 00 00 00 02 00 00 00 04 00 00 00 4E 61 6D 65 0A 00"
                  "08 00 00 00 44 61 74 61 54 79 70 65 0C 01 01 00 00 00 00 01 01 00 00 00 61 00"),
         55, "column 0 'DataType' 00 is not a one-byte value type id", false},
        {one_column("03", "01 03 02 00 00 00 01"), 6,
         "table slice 0, column 0: truncated values: 2 Long values need 16 bytes, 4 left"},
        {one_column("0A", "01 0A 01 00 00 00 03 00 00 00 02 C3 28 00 00 00 00"), 11, "item 0 is not valid UTF-8"},
        {one_column("02", "02 02 05 00 00 00 FF FF FF 7F 00"), 10, "needs 2147483647 bytes"},
        {one_column("01", "03 01 09 00 00 00 B0 81 00 00 00 00"), 7, "unused low bits"},
    };
    for (const Fault& f : faults) {
        TavoReader reader(f.file.data(), f.file.size());
        auto meta = reader.read_metadata();
        tavo::FormatError error;
        if (!meta) {
            error = meta.error();
        } else {
            auto slice = reader.next_slice();
            ASSERT_FALSE(slice) << f.reason;
            error = slice.error();
        }
        EXPECT_EQ(error.offset, f.offset + (f.in_column ? values_at(f.file) : 0)) << error.message();
        EXPECT_NE(error.reason.find(f.reason), std::string::npos) << error.message();
    }
}

}  // namespace
