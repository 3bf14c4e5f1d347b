// The 2,147,483,647 limits of the format's 32-bit fields: each check fails with
// its own error, at its place, and leaves exactly the bytes written before it.
// Lengths above the limit come from views into a reserved but never touched
// address range, so no test here needs gigabytes of memory.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "tests/cpp/tavo/writer_test_util.hpp"

namespace {

using tavo::BitArray;
using tavo::ByteBuffer;
using tavo::kMaxCount;
using tavo::Object;
using tavo::ObjectKind;
using tavo::RunLengthArray;
using tavo::TavoError;
using tavo::TavoWriter;
using tavo::ValueArray;
using tavo::ValueType;
using Kind = TavoError::Kind;
using namespace tavotest;

// A read-only, zero-filled mapping larger than the limit. The pages are never
// touched by these tests, so it costs address space only.
class HugeRegion {
public:
    static constexpr std::size_t kSize = (std::size_t{1} << 31) + 64;

    HugeRegion() {
        void* p = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<const char*>(p);
    }
    ~HugeRegion() {
        if (base_ != nullptr) munmap(const_cast<char*>(base_), kSize);
    }
    HugeRegion(const HugeRegion&) = delete;
    HugeRegion& operator=(const HugeRegion&) = delete;

    bool ok() const { return base_ != nullptr; }
    std::string_view view(std::size_t length) const { return std::string_view(base_, length); }
    std::span<const std::uint8_t> bytes(std::size_t length) const {
        return {reinterpret_cast<const std::uint8_t*>(base_), length};
    }

private:
    const char* base_ = nullptr;
};

class LimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!region.ok()) GTEST_SKIP() << "cannot reserve 2 GiB of address space";
    }
    HugeRegion region;
    ByteBuffer out;
    TavoWriter writer{out};
};

void expect_error(const tavo::WriteResult& result, Kind kind) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), TavoError(kind)) << result.error().message();
}

TEST_F(LimitTest, NameLongerThanTheLimit) {
    out.push_back(0xEE);  // earlier bytes stay as they are
    expect_error(writer.write_name(region.view(kMaxCount + 1)), Kind::StringTooLong);
    EXPECT_EQ(hex_of(out), "EE");
}

TEST_F(LimitTest, SingleStringOrBinaryLongerThanTheLimit) {
    for (bool packed : {false, true}) {
        expect_error(writer.write_byte_string(region.view(kMaxCount + 1), packed, Kind::StringTooLong),
                     Kind::StringTooLong);
        expect_error(writer.write_byte_string(region.view(kMaxCount + 1), packed, Kind::BytesTooLong),
                     Kind::BytesTooLong);
    }
    EXPECT_EQ(out.size(), 0u);
}

TEST_F(LimitTest, PackedTotalOfAStringAtTheLimit) {
    // A string of exactly the limit passes the length check; packed, its total
    // 5 + 2,147,483,647 does not fit, and nothing is written.
    expect_error(writer.write_byte_string(region.view(kMaxCount), true, Kind::StringTooLong),
                 Kind::TooManyValuesInArray);
    expect_error(writer.write_byte_string(region.view(kMaxCount - 4), true, Kind::StringTooLong),
                 Kind::TooManyValuesInArray);
    EXPECT_EQ(out.size(), 0u);

    // The largest item whose packed total still fits: 5 + (limit - 5).
    const std::string_view largest[] = {region.view(kMaxCount - 5)};
    const auto fits = tavo::packed_total(largest, Kind::StringTooLong);
    ASSERT_TRUE(fits);
    EXPECT_EQ(*fits, kMaxCount);
    const std::string_view one_more[] = {region.view(kMaxCount - 4)};
    EXPECT_EQ(tavo::packed_total(one_more, Kind::StringTooLong).error(), TavoError(Kind::TooManyValuesInArray));
}

TEST_F(LimitTest, PackedTotalReportsWhicheverFailureComesFirst) {
    struct Case {
        const char* name;
        std::vector<std::size_t> lengths;
        Kind expected;
    };
    const std::vector<Case> cases = {
        // The running total overflows at the second item, before the third is too long.
        {"overflow before a long item", {kMaxCount - 10, 100, kMaxCount + 1}, Kind::TooManyValuesInArray},
        {"long item before overflow", {10, kMaxCount + 1, kMaxCount}, Kind::BytesTooLong},
        {"long first item", {kMaxCount + 1}, Kind::BytesTooLong},
        // Bytes within the limit, but the packed lengths push the total over it.
        {"packed lengths tip the total", {kMaxCount - 7, 0, 0, 0}, Kind::TooManyValuesInArray},
    };
    for (const Case& c : cases) {
        std::vector<std::string_view> items;
        for (std::size_t n : c.lengths) items.push_back(region.view(n));
        const auto total = tavo::packed_total(items, Kind::BytesTooLong);
        ASSERT_FALSE(total) << c.name;
        EXPECT_EQ(total.error(), TavoError(c.expected)) << c.name;
        // The array as written fails the same way, before anything of it.
        expect_error(writer.write_byte_strings(items, true, Kind::BytesTooLong), c.expected);
        EXPECT_EQ(out.size(), 0u) << c.name;
    }
    const std::vector<std::string_view> just_fits = {region.view(kMaxCount - 8), {}, {}, {}};
    EXPECT_EQ(*tavo::packed_total(just_fits, Kind::BytesTooLong), kMaxCount);
}

TEST_F(LimitTest, UnpackedItemsBeforeALongOneAreWritten) {
    const std::vector<std::string_view> items = {"ab", "", region.view(kMaxCount + 1), "cd"};
    expect_error(writer.write_byte_strings(items, false, Kind::StringTooLong), Kind::StringTooLong);
    EXPECT_EQ(hex_of(out), canon("02 00 00 00 61 62 00 00 00 00"));
}

TEST_F(LimitTest, PlainArrayCount) {
    EXPECT_TRUE(writer.write_plain_array_header(ValueType::Int, kMaxCount));
    EXPECT_EQ(hex_of(out), canon("01 02 FF FF FF 7F"));
    out.clear();
    expect_error(writer.write_plain_array_header(ValueType::String, kMaxCount + 1), Kind::TooManyValuesInArray);
    EXPECT_EQ(hex_of(out), canon("01 0A"));  // encoding and type id stay
}

TEST_F(LimitTest, RunLengthTotalAboveTheLimit) {
    // 2^23 runs of 256 stand for 2^31 elements: one more than the limit. The
    // array fails after its encoding and type id bytes.
    const RunLengthArray over{int_array({1}), std::vector<std::uint8_t>(std::size_t{1} << 23, 0xFF)};
    expect_error(writer.write_value_array(ValueArray(over)), Kind::TooManyValuesInArray);
    EXPECT_EQ(hex_of(out), canon("02 02"));
}

TEST_F(LimitTest, RunLengthTotalAtTheLimit) {
    std::vector<std::uint8_t> runs(std::size_t{1} << 23, 0xFF);
    runs.back() = 0xFE;  // 2^31 - 1 elements
    const RunLengthArray at{int_array({1}), runs};
    EXPECT_TRUE(writer.write_value_array(ValueArray(at)));
    ASSERT_EQ(out.size(), 2 + 4 + 4 + runs.size() + 4 + 4);
    EXPECT_EQ(to_hex(out.data(), 10), canon("02 02 FF FF FF 7F 00 00 80 00"));
    EXPECT_EQ(to_hex(out.data() + 10 + runs.size() - 2, 2 + 8), canon("FF FE 01 00 00 00 01 00 00 00"));
}

TEST_F(LimitTest, RunLengthByteCountAboveTheLimitFailsOnTheTotal) {
    // Every run stands for at least one element, so too many run-length bytes
    // always make the total too large first; none of them is read.
    expect_error(writer.write_run_length_header(ValueType::Int, region.bytes(kMaxCount + 1), 0),
                 Kind::TooManyValuesInArray);
    EXPECT_EQ(hex_of(out), canon("02 02"));
}

TEST_F(LimitTest, RunLengthValueCount) {
    const std::uint8_t runs[] = {0};
    expect_error(writer.write_run_length_header(ValueType::Long, runs, kMaxCount + 1),
                 Kind::TooManyValuesInArray);
    EXPECT_EQ(hex_of(out), canon("02 03 01 00 00 00 01 00 00 00 00"));
}

TEST_F(LimitTest, BitCount) {
    EXPECT_TRUE(writer.write_encoded_bit_array(BitArray{{}, kMaxCount}));
    EXPECT_EQ(hex_of(out), canon("03 01 FF FF FF 7F"));
    out.clear();
    expect_error(writer.write_encoded_bit_array(BitArray{{0x80}, kMaxCount + 1}), Kind::BytesTooLong);
    EXPECT_EQ(hex_of(out), canon("03 01"));
    out.clear();
    expect_error(writer.write_bit_array(~std::uint64_t{0}, region.bytes(kMaxCount + 1)), Kind::BytesTooLong);
    EXPECT_EQ(hex_of(out), canon("03 01"));
}

TEST_F(LimitTest, SliceStopsInsideTheFailingProperty) {
    // Everything before stays: the column count, the marker, the values, the
    // property count, the name "IsInvalid" and the two leading bytes of its bit array.
    tavo::TableSlice slice;
    tavo::ColumnSlice column{plain(int_array({7})), {}};
    column.properties.is_invalid = BitArray{{0x80}, kMaxCount + 1};
    column.properties.other_properties.push_back({"never", plain(int_array({}))});
    slice.columns.push_back(std::move(column));
    expect_error(writer.write_table_slice(slice), Kind::BytesTooLong);
    EXPECT_EQ(hex_of(out), canon("01 00 00 00 91 4C 04 01 02 01 00 00 00 07 00 00 00 02 00 00 00"
                                 " 09 00 00 00 49 73 49 6E 76 61 6C 69 64 03 01"));
}

TEST_F(LimitTest, SliceStopsAtHasReplacedValueAfterTheEarlierProperties) {
    tavo::TableSlice slice;
    tavo::ColumnSlice column{plain(int_array({7})), {}};
    column.properties.error_code = plain(int_array({2}));
    column.properties.has_replaced_value = BitArray{{}, kMaxCount + 1};
    slice.columns.push_back({plain(int_array({})), {}});
    slice.columns.push_back(std::move(column));
    expect_error(writer.write_table_slice(slice), Kind::BytesTooLong);
    EXPECT_EQ(hex_of(out), canon("02 00 00 00 91 4C 04 01 02 00 00 00 00 00 00 00 00"
                                 " 91 4C 04 01 02 01 00 00 00 07 00 00 00 02 00 00 00"
                                 " 09 00 00 00 45 72 72 6F 72 43 6F 64 65 01 02 01 00 00 00 02 00 00 00"
                                 " 10 00 00 00 48 61 73 52 65 70 6C 61 63 65 64 56 61 6C 75 65 03 01"));
}

TEST_F(LimitTest, SliceStopsInsideFailingValues) {
    tavo::TableSlice slice;
    slice.columns.push_back(
        {RunLengthArray{int_array({1}), std::vector<std::uint8_t>(std::size_t{1} << 23, 0xFF)}, {}});
    expect_error(writer.write_table_slice(slice), Kind::TooManyValuesInArray);
    EXPECT_EQ(hex_of(out), canon("01 00 00 00 91 4C 04 02 02"));
}

}  // namespace
