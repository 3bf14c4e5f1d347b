// Primitives and section framing: markers, file header, 7-bit packed integers,
// names and counts, and the layout of a whole file.

#include <gtest/gtest.h>

#include <random>

#include "tavo/common/little_endian.hpp"
#include "tests/cpp/tavo/writer_test_util.hpp"

namespace {

using tavo::ByteBuffer;
using tavo::kMaxCount;
using tavo::SectionId;
using tavo::TavoError;
using tavo::TavoWriter;
using Kind = TavoError::Kind;
using namespace tavotest;

// Each marker is the fixed pair 91 4C followed by one id byte, 01 to 05. A fresh buffer per case
// means any extra byte from the writer also fails the comparison.
TEST(FramingTest, SectionMarkers) {
    const std::vector<std::pair<SectionId, const char*>> cases = {
        {SectionId::FileHeader, "91 4C 01"}, {SectionId::TableMetadata, "91 4C 02"},
        {SectionId::TableSlice, "91 4C 03"}, {SectionId::ColumnSlice, "91 4C 04"},
        {SectionId::TableEnd, "91 4C 05"},
    };
    for (const auto& [id, bytes] : cases) {
        ByteBuffer out;
        TavoWriter writer(out);
        EXPECT_TRUE(writer.write_section_id(id));
        EXPECT_EQ(hex_of(out), canon(bytes));
    }
}

TEST(FramingTest, FileHeader) {
    ByteBuffer out;
    TavoWriter writer(out);
    // The header is just its two version bytes, and the marker before it is a separate call. The
    // unequal pair 2 and 7 would expose swapped fields, which 1 and 0 written alone might leave
    // less clear.
    EXPECT_TRUE(writer.write_file_header(tavo::FileHeader{1, 0}));
    EXPECT_TRUE(writer.write_file_header(tavo::FileHeader{2, 7}));
    EXPECT_EQ(hex_of(out), canon("01 00 02 07"));
}

// Seven bits go into each byte, lowest group first, and the high bit is set on every byte but the
// last. For example 300 is 2 * 128 + 44, so 44 with the high bit gives AC and then 02 follows. The
// cases sit on both sides of each length change, such as 127 in one byte and 128 in two, up to the
// five bytes of the largest 32-bit value.
TEST(FramingTest, SevenBitPackedIntegers) {
    const std::vector<std::pair<std::uint32_t, const char*>> cases = {
        {0, "00"},
        {127, "7F"},
        {128, "80 01"},
        {300, "AC 02"},
        {16383, "FF 7F"},
        {16384, "80 80 01"},
        {2097151, "FF FF 7F"},
        {2097152, "80 80 80 01"},
        {268435455, "FF FF FF 7F"},
        {268435456, "80 80 80 80 01"},
        {2147483647, "FF FF FF FF 07"},
        {4294967295u, "FF FF FF FF 0F"},
    };
    for (const auto& [value, bytes] : cases) {
        ByteBuffer out;
        TavoWriter writer(out);
        writer.write_7bit_packed_int(value);
        EXPECT_EQ(hex_of(out), canon(bytes)) << value;
        // The size computed without writing must change at the same boundaries as the real output,
        // for instance from 3 to 4 at 2097152.
        EXPECT_EQ(tavo::packed_int_size(value), out.size()) << value;
    }
}

TEST(FramingTest, NamesAndCounts) {
    ByteBuffer out;
    TavoWriter writer(out);
    // A name is a four-byte little-endian length and then its bytes with no terminator, so the
    // empty name is still four zero bytes.
    EXPECT_TRUE(writer.write_name(""));
    EXPECT_TRUE(writer.write_name("ab"));
    // The limit itself, 2147483647, is accepted. The error kind passed along leaves no trace in
    // the output.
    EXPECT_TRUE(writer.write_count(kMaxCount, Kind::TooManyColumns));
    EXPECT_TRUE(writer.write_count(0x01020304, Kind::TooManyColumns));
    writer.write_i32(-2);
    writer.write_byte(0xAB);
    EXPECT_EQ(hex_of(out), canon("00 00 00 00  02 00 00 00 61 62  FF FF FF 7F  04 03 02 01  FE FF FF FF  AB"));
}

TEST(FramingTest, CountAboveTheLimitWritesNothing) {
    // 2^31 is the first rejected count. 2^32 would turn into 0 if it were narrowed to 32 bits
    // before the comparison, so the check has to see the full 64-bit value.
    for (std::uint64_t count : {kMaxCount + 1, std::uint64_t{0xFFFFFFFF}, std::uint64_t{1} << 32,
                                ~std::uint64_t{0}}) {
        for (Kind kind : {Kind::TooManyColumns, Kind::TooManyMetadata, Kind::TooManyProperties}) {
            ByteBuffer out;
            TavoWriter writer(out);
            const tavo::WriteResult result = writer.write_count(count, kind);
            // Stops the test here on an unexpected success, since error() below is meaningful only
            // for a failed result.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), TavoError(kind));
            EXPECT_EQ(out.size(), 0u);
        }
    }
}

TEST(FramingTest, AppendsAfterBytesAlreadyInTheBuffer) {
    ByteBuffer out;
    out.append("\x01\x02\x03", 3);
    {
        // This writer is destroyed before the second one starts, so its bytes must already be in
        // the shared buffer, after the three that were there first.
        TavoWriter writer(out);
        EXPECT_TRUE(writer.write_section_id(SectionId::TableEnd));
    }
    TavoWriter second(out);
    EXPECT_TRUE(second.write_name("a"));
    EXPECT_EQ(hex_of(out), canon("01 02 03 91 4C 05 01 00 00 00 61"));
}

TEST(FramingTest, FileOfATableWithoutRows) {
    tavo::TableMetadata table;
    table.metadata.push_back(
        {"TableColumns", tavo::Object::make<tavo::ObjectKind::Int>(0), std::nullopt});
    ByteBuffer out;
    TavoWriter writer(out);
    EXPECT_TRUE(writer.write_section_id(SectionId::FileHeader));
    EXPECT_TRUE(writer.write_file_header(tavo::FileHeader{}));
    EXPECT_TRUE(writer.write_section_id(SectionId::TableMetadata));
    // After the name come type id 02 and value flag 01, then thirteen zero bytes: four for the
    // value 0, one for the absent default, four for the column count and four for the count of
    // column declarations.
    EXPECT_TRUE(writer.write_table_metadata(table));
    EXPECT_TRUE(writer.write_section_id(SectionId::TableEnd));
    // The TableEnd marker follows the metadata body directly: no slice count.
    EXPECT_EQ(hex_of(out), canon("91 4C 01 01 00 91 4C 02"
                                 " 01 00 00 00 0C 00 00 00 54 61 62 6C 65 43 6F 6C 75 6D 6E 73"
                                 " 02 01 00 00 00 00 00 00 00 00 00 00 00 00 00"
                                 " 91 4C 05"));
}

// A writer must carry nothing from one section to the next. Otherwise sections produced in
// separate buffers could not simply be joined into one file.
TEST(FramingTest, GroupingSectionsAmongWritersGivesTheSameBytes) {
    tavo::TableSlice slice;
    slice.columns.push_back({plain(int_array({7, 9})), {}});

    ByteBuffer one;
    TavoWriter whole(one);
    EXPECT_TRUE(whole.write_section_id(SectionId::TableSlice));
    EXPECT_TRUE(whole.write_table_slice(slice));
    EXPECT_TRUE(whole.write_section_id(SectionId::TableEnd));

    ByteBuffer first, second;
    TavoWriter a(first), b(second);
    EXPECT_TRUE(a.write_section_id(SectionId::TableSlice));
    EXPECT_TRUE(a.write_table_slice(slice));
    EXPECT_TRUE(b.write_section_id(SectionId::TableEnd));
    // The added space stands for the separator that the hex text puts between two bytes.
    EXPECT_EQ(hex_of(one), hex_of(first) + " " + hex_of(second));
}

// Big-endian hosts build every multi-byte number byte by byte; that path must
// give the bytes the bulk copies give here.
TEST(ByteOrderTest, PortableStoresMatchTheHostPath) {
    namespace le = tavo::le;
    // The fixed seed repeats the same 200 values on every run, so a failure can be reproduced.
    std::mt19937_64 random(3);
    for (int round = 0; round < 200; ++round) {
        const std::uint64_t v = random();
        std::uint8_t a[8], b[8];
        le::store_u32(a, static_cast<std::uint32_t>(v));
        le::portable::store_u32(b, static_cast<std::uint32_t>(v));
        EXPECT_EQ(to_hex(a, 4), to_hex(b, 4));
        le::store_u64(a, v);
        le::portable::store_u64(b, v);
        EXPECT_EQ(to_hex(a, 8), to_hex(b, 8));
        // Both loads read the bytes left in a by the host store, which also checks that stores and
        // loads of the two paths can be mixed.
        EXPECT_EQ(le::portable::load_u64(a), v);
        EXPECT_EQ(le::load_u64(a), v);
    }
    std::uint8_t fixed[8];
    le::portable::store_u64(fixed, 0x0102030405060708);
    // The comparisons above would still pass if both paths shared the same wrong order; this
    // literal pins the lowest byte first.
    EXPECT_EQ(to_hex(fixed, 8), "08 07 06 05 04 03 02 01");

    // Negative zero equals zero as a number and differs only in its sign bit, so the arrays are
    // compared as bytes, not as values.
    const std::vector<float> floats = {1.0f, -2.5f, 0.1f, -0.0f};
    const std::vector<double> doubles = {1.0, -0.0, 0.1, 1e300};
    const std::vector<std::int64_t> longs = {-2, 1, INT64_MIN};
    auto same = [](const auto& values) {
        using T = typename std::decay_t<decltype(values)>::value_type;
        std::vector<std::uint8_t> bulk(values.size() * sizeof(T)), each(values.size() * sizeof(T));
        tavo::le::store_array(bulk.data(), values.data(), values.size());
        tavo::le::portable::store_array(each.data(), values.data(), values.size());
        return hex_of(bulk) == hex_of(each);
    };
    EXPECT_TRUE(same(floats));
    EXPECT_TRUE(same(doubles));
    EXPECT_TRUE(same(longs));
}

}  // namespace
