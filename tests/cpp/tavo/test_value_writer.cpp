// Values and value arrays: every element kind in the plain encoding, strings
// and byte strings packed and unpacked, run-length arrays and bit arrays.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>

#include "tests/cpp/tavo/writer_test_util.hpp"

namespace {

using tavo::BitArray;
using tavo::ByteBuffer;
using tavo::ByteString;
using tavo::Object;
using tavo::ObjectKind;
using tavo::Opaque128Value;
using tavo::RunLengthArray;
using tavo::TavoWriter;
using tavo::ValueArray;
using namespace tavotest;

// The value is held as a function and built when the case runs, so the table itself stores only
// builders and expected bytes.
struct ArrayCase {
    const char* name;
    std::function<ValueArray()> make;
    std::string bytes;
};

// Sixteen distinct bytes make a swapped or reversed order visible. The cast keeps the sum in a
// byte: from 0xF0 the last element is 0xF0 + 15 = 0xFF, which just fits.
Opaque128Value counting_bytes(std::uint8_t first) {
    Opaque128Value value;
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(first + i);
    return value;
}

std::vector<ArrayCase> array_cases() {
    // The lambda for the 128-byte case copies this string with [=]. A capture by reference would
    // dangle, because the lambda is called after this function has returned.
    const std::string bytes128(128, 'x');
    // A value array starts with an encoding byte (01 plain, 02 run-length, 03 bit array) and an
    // element type byte. In the plain form a four-byte count and the elements follow, low byte
    // first, and a scalar is written as an array of one. In the run-length form the total of rows
    // comes first, each stored count plus one: {2, 0} gives 3 + 1 = 4. The number of runs, the
    // count bytes and the values with their own count come next. Since runs and values aren't
    // compared, {4} with three values is written as it stands.
    return {
        {"IntArray", [] { return plain(int_array({7, 9})); },
         "01 02 02 00 00 00 07 00 00 00 09 00 00 00"},
        {"empty IntArray", [] { return plain(int_array({})); }, "01 02 00 00 00 00"},
        {"Int extremes", [] { return plain(int_array({-1, std::numeric_limits<std::int32_t>::min()})); },
         "01 02 02 00 00 00 FF FF FF FF 00 00 00 80"},
        {"Int scalar", [] { return plain(Object::make<ObjectKind::Int>(-2)); },
         "01 02 01 00 00 00 FE FF FF FF"},
        {"Long scalar", [] { return plain(Object::make<ObjectKind::Long>(std::int64_t{0x0102030405060708})); },
         "01 03 01 00 00 00 08 07 06 05 04 03 02 01"},
        {"LongArray",
         [] { return plain(Object::make<ObjectKind::LongArray>(std::vector<std::int64_t>{-2, 1})); },
         "01 03 02 00 00 00 FE FF FF FF FF FF FF FF 01 00 00 00 00 00 00 00"},
        {"empty LongArray",
         [] { return plain(Object::make<ObjectKind::LongArray>(std::vector<std::int64_t>{})); },
         "01 03 00 00 00 00"},
        {"Float scalar", [] { return plain(Object::make<ObjectKind::Float>(1.0f)); },
         "01 04 01 00 00 00 00 00 80 3F"},
        {"FloatArray",
         [] { return plain(Object::make<ObjectKind::FloatArray>(std::vector<float>{-2.5f, 0.1f, -0.0f})); },
         "01 04 03 00 00 00 00 00 20 C0 CD CC CC 3D 00 00 00 80"},
        {"Double scalar", [] { return plain(Object::make<ObjectKind::Double>(1.0)); },
         "01 05 01 00 00 00 00 00 00 00 00 00 F0 3F"},
        {"DoubleArray",
         [] {
             // Comparing bytes catches what a numeric comparison would miss: -0.0 equals 0.0, but
             // its sign bit must survive as the final 80.
             return plain(Object::make<ObjectKind::DoubleArray>(std::vector<double>{
                 0.1, -0.0, std::numeric_limits<double>::infinity()}));
         },
         "01 05 03 00 00 00 9A 99 99 99 99 99 B9 3F 00 00 00 00 00 00 00 80"
         " 00 00 00 00 00 00 F0 7F"},
        {"Opaque64A scalar",
         [] { return plain(Object::make<ObjectKind::Opaque64A>(std::uint64_t{0x1122334455667788})); },
         "01 06 01 00 00 00 88 77 66 55 44 33 22 11"},
        {"Opaque64AArray",
         [] {
             // The second element sets all 64 bits, so a writer that narrowed the value would fail
             // here.
             return plain(Object::make<ObjectKind::Opaque64AArray>(
                 std::vector<std::uint64_t>{1, 0xFFFFFFFFFFFFFFFF}));
         },
         "01 06 02 00 00 00 01 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF"},
        {"Opaque64B scalar", [] { return plain(Object::make<ObjectKind::Opaque64B>(std::uint64_t{2})); },
         "01 07 01 00 00 00 02 00 00 00 00 00 00 00"},
        {"Opaque64BArray",
         [] { return plain(Object::make<ObjectKind::Opaque64BArray>(std::vector<std::uint64_t>{0x80})); },
         "01 07 01 00 00 00 80 00 00 00 00 00 00 00"},
        {"Opaque64C scalar",
         [] { return plain(Object::make<ObjectKind::Opaque64C>(std::uint64_t{0x0100000000000000})); },
         "01 08 01 00 00 00 00 00 00 00 00 00 00 01"},
        {"empty Opaque64CArray",
         [] { return plain(Object::make<ObjectKind::Opaque64CArray>(std::vector<std::uint64_t>{})); },
         "01 08 00 00 00 00"},
        {"Opaque64D scalar", [] { return plain(Object::make<ObjectKind::Opaque64D>(std::uint64_t{3})); },
         "01 09 01 00 00 00 03 00 00 00 00 00 00 00"},
        {"Opaque64DArray",
         [] { return plain(Object::make<ObjectKind::Opaque64DArray>(std::vector<std::uint64_t>{4, 5})); },
         "01 09 02 00 00 00 04 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00"},
        {"Opaque128 scalar", [] { return plain(Object::make<ObjectKind::Opaque128>(counting_bytes(0))); },
         "01 0D 01 00 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
        {"Opaque128Array",
         [] {
             // These elements keep their index order, F0 first, unlike the 64-bit kinds, whose low
             // byte comes first. Nothing separates one element from the next.
             return plain(Object::make<ObjectKind::Opaque128Array>(
                 std::vector<Opaque128Value>{counting_bytes(0xF0), counting_bytes(0x10)}));
         },
         "01 0D 02 00 00 00 F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF"
         " 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F"},
        {"BoolArray", [] { return plain(Object::make<ObjectKind::BoolArray>(bools({1, 0}))); },
         "01 01 02 00 00 00 01 00"},
        {"BoolArray, nonzero bytes written as 01",
         [] { return plain(Object::make<ObjectKind::BoolArray>(bools({2, 0, 255}))); },
         "01 01 03 00 00 00 01 00 01"},
        {"Bool scalar", [] { return plain(Object::make<ObjectKind::Bool>(true)); }, "01 01 01 00 00 00 01"},
        {"empty StringArray", [] { return plain(Object::make<ObjectKind::StringArray>(string_list({}))); },
         "01 0A 00 00 00 00 00 00 00 00"},
        {"StringArray", [] { return plain(Object::make<ObjectKind::StringArray>(string_list({"ab", ""}))); },
         "01 0A 02 00 00 00 04 00 00 00 02 61 62 00"},
        {"String scalar", [] { return plain(text("abc")); }, "01 0A 01 00 00 00 04 00 00 00 03 61 62 63"},
        {"empty String scalar", [] { return plain(text("")); }, "01 0A 01 00 00 00 01 00 00 00 00"},
        {"String of 128 bytes", [=] { return plain(text(bytes128)); },
         "01 0A 01 00 00 00 82 00 00 00 80 01 " + repeat_hex('x', 128)},
        {"StringArray around the packed-length thresholds",
         [] {
             // A packed length carries 7 bits a byte, lowest group first, with the top bit set
             // while more follow: 127 is 7F, 128 is 80 01 and 16384 is 80 80 01. The total 16646
             // is 0x4106, written 06 41 00 00.
             return plain(Object::make<ObjectKind::StringArray>(string_list(
                 {std::string(127, 'a'), std::string(128, 'b'), "", std::string(16384, 'c')})));
         },
         // total (1 + 127) + (2 + 128) + 1 + (3 + 16384) = 16646
         "01 0A 04 00 00 00 06 41 00 00 7F " + repeat_hex('a', 127) + " 80 01 " + repeat_hex('b', 128) +
             " 00 80 80 01 " + repeat_hex('c', 16384)},
        {"Binary scalar", [] { return plain(Object::make<ObjectKind::Binary>(ByteString{0x05})); },
         "01 0C 01 00 00 00 02 00 00 00 01 05"},
        {"BinaryArray",
         [] { return plain(Object::make<ObjectKind::BinaryArray>(string_list({"\x01\x02", ""}))); },
         "01 0C 02 00 00 00 04 00 00 00 02 01 02 00"},
        {"empty BinaryArray", [] { return plain(Object::make<ObjectKind::BinaryArray>(string_list({}))); },
         "01 0C 00 00 00 00 00 00 00 00"},
        {"run-length IntArray",
         [] { return ValueArray(RunLengthArray{int_array({7, 9}), {2, 0}}); },
         "02 02 04 00 00 00 02 00 00 00 02 00 02 00 00 00 07 00 00 00 09 00 00 00"},
        {"run-length String scalar, one run of 256",
         [] { return ValueArray(RunLengthArray{text("x"), {255}}); },
         "02 0A 00 01 00 00 01 00 00 00 FF 01 00 00 00 02 00 00 00 01 78"},
        {"run-length counts not compared",
         [] { return ValueArray(RunLengthArray{int_array({1, 2, 3}), {4}}); },
         "02 02 05 00 00 00 01 00 00 00 04 03 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00"},
        {"run-length, empty", [] { return ValueArray(RunLengthArray{int_array({}), {}}); },
         "02 02 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"bit array", [] { return ValueArray(bools({1, 0, 1, 1, 0, 0, 0, 0, 1}).encode_to_bit_array()); },
         "03 01 09 00 00 00 B0 80"},
        {"empty bit array", [] { return ValueArray(BitArray{}); }, "03 01 00 00 00 00"},
        {"bit array bytes as stored", [] { return ValueArray(BitArray{{0xFF, 0x01, 0x02}, 3}); },
         "03 01 03 00 00 00 FF 01 02"},
    };
}

// Bit array cases show two rules. Nine flags need two bytes: 1011 0000 is B0, and the ninth flag
// alone in the top bit is 80. A hand-built array of 3 rows with three bytes is written with all
// three, so the byte vector isn't trimmed to the row count.
TEST(ValueArrayTest, ByteForms) {
    for (const ArrayCase& c : array_cases()) {
        ByteBuffer out;
        TavoWriter writer(out);
        EXPECT_TRUE(writer.write_value_array(c.make())) << c.name;
        EXPECT_EQ(hex_of(out), canon(c.bytes)) << c.name;
    }
}

// A bit array can reach the output as a value or through the direct call, and both must write the
// same header and bytes. The flags 0, 1, 1 fill 0110 0000, hence 60.
TEST(ValueArrayTest, BitArrayAlternativeIsWrittenLikeTheProperty) {
    const BitArray bits = bools({0, 1, 1}).encode_to_bit_array();
    ByteBuffer as_value, as_property;
    TavoWriter a(as_value), b(as_property);
    EXPECT_TRUE(a.write_value_array(ValueArray(bits)));
    EXPECT_TRUE(b.write_encoded_bit_array(bits));
    EXPECT_EQ(hex_of(as_value), canon("03 01 03 00 00 00 60"));
    EXPECT_EQ(hex_of(as_value), hex_of(as_property));
}

// With false as second argument each string gets its own four-byte length and there is no byte
// total. write_object adds neither type nor element count in either form, so an empty StringArray
// produces no bytes at all, and a reader has to learn the count elsewhere.
TEST(WriteObjectTest, UnpackedForms) {
    const std::vector<std::tuple<const char*, Object, const char*>> cases = {
        {"String", text("abc"), "03 00 00 00 61 62 63"},
        {"empty String", text(""), "00 00 00 00"},
        {"Binary", Object::make<ObjectKind::Binary>(ByteString{0x05}), "01 00 00 00 05"},
        {"StringArray", Object::make<ObjectKind::StringArray>(string_list({"ab", ""})),
         "02 00 00 00 61 62 00 00 00 00"},
        {"empty StringArray", Object::make<ObjectKind::StringArray>(string_list({})), ""},
        {"BinaryArray", Object::make<ObjectKind::BinaryArray>(string_list({"\x0A", "\x01\x02"})),
         "01 00 00 00 0A 02 00 00 00 01 02"},
        {"Int", Object::make<ObjectKind::Int>(7), "07 00 00 00"},
        {"IntArray, no count", int_array({1, 2}), "01 00 00 00 02 00 00 00"},
        {"Bool false", Object::make<ObjectKind::Bool>(false), "00"},
    };
    for (const auto& [name, object, bytes] : cases) {
        ByteBuffer out;
        TavoWriter writer(out);
        EXPECT_TRUE(writer.write_object(object, false)) << name;
        EXPECT_EQ(hex_of(out), canon(bytes)) << name;
    }
}

// The packed form by its definition, one item at a time.
std::string packed_by_definition(const std::vector<std::string>& items) {
    std::vector<std::uint8_t> body;
    for (const std::string& item : items) {
        std::uint32_t v = static_cast<std::uint32_t>(item.size());
        // Emits the low 7 bits with the top bit set until what is left fits in 7 bits. For 300:
        // 300 % 128 = 44, plus 128 is AC, and the remaining 2 ends the length, giving AC 02.
        while (v >= 0x80) {
            body.push_back(static_cast<std::uint8_t>(v % 0x80 + 0x80));
            v >>= 7;
        }
        // The last length byte is below 0x80, which marks the end. An empty item skips the loop
        // and still gets one 00 here.
        body.push_back(static_cast<std::uint8_t>(v));
        body.insert(body.end(), item.begin(), item.end());
    }
    // The total covers the length bytes as well as the characters, but not the four bytes that
    // hold it, so it can only be taken once the body is complete.
    const auto total = static_cast<std::uint32_t>(body.size());
    // Split by shifts, so the low byte comes first whatever the byte order of the machine running
    // the test.
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(total >> 8),
                                     static_cast<std::uint8_t>(total >> 16),
                                     static_cast<std::uint8_t>(total >> 24)};
    out.insert(out.end(), body.begin(), body.end());
    return hex_of(out);
}

std::string unpacked_by_definition(const std::vector<std::string>& items) {
    std::vector<std::uint8_t> out;
    for (const std::string& item : items) {
        const auto n = static_cast<std::uint32_t>(item.size());
        // Four steps give a fixed four-byte length, low byte first: 300 becomes 2C 01 00 00. No
        // total is put in front, so an empty list yields empty text.
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
        out.insert(out.end(), item.begin(), item.end());
    }
    return hex_of(out);
}

TEST(WriteObjectTest, StringListsMatchTheItemRuleAndTheViewPath) {
    // Random lists mixing lengths on both sides of every packed-length step
    // the memory allows here (1, 2 and 3 bytes); a list, its views and the
    // item-by-item definition must agree in both forms.
    const std::vector<std::size_t> lengths = {0, 1, 5, 126, 127, 128, 129, 300, 16383, 16384, 20000};
    // The seed is fixed and the generator's sequence is set by the C++ standard, so the round
    // number in a failure message leads back to the same list on the next run.
    std::mt19937 random(99);
    for (int round = 0; round < 200; ++round) {
        // Between 0 and 11 items; the zero case checks the empty list in both forms.
        const std::size_t n = random() % 12;
        std::vector<std::string> items;
        tavo::StringList list;
        for (std::size_t i = 0; i < n; ++i) {
            // Mostly short items, as in real columns, with long ones mixed in.
            const std::size_t len = random() % 3 ? random() % 40 : lengths[random() % lengths.size()];
            std::string item(len, '\0');
            // The characters take any byte value, zero included, so an item's end has to come from
            // its length and not from a terminator.
            for (char& c : item) c = static_cast<char>(random());
            // The copy into the list has to come before the move on the next line, which leaves
            // item without a dependable value.
            list.push_back(item);
            items.push_back(std::move(item));
        }
        list.freeze();
        // The views point into the strings held by items, so items must not grow or change for the
        // rest of the round.
        const std::vector<std::string_view> views(items.begin(), items.end());
        // The same items as views into one block that may be read in 16-byte
        // pieces (one or two per item up to 32 bytes): items near the block's
        // end must still be copied exactly.
        // The block is allocated to its exact size, so that a sanitizer sees
        // any read past its end.
        const std::string_view all = list.bytes();
        // An empty list still gets a block of one byte, while block_view below keeps the true size
        // of 0.
        const std::unique_ptr<char[]> block(new char[std::max<std::size_t>(all.size(), 1)]);
        std::memcpy(block.get(), all.data(), all.size());
        const std::string_view block_view(block.get(), all.size());
        std::vector<std::string_view> in_block;
        for (std::size_t i = 0; i < n; ++i) {
            // Finds each item by its distance from the start of the list's bytes and takes the
            // same range in the copy. This relies on list[i] pointing into what bytes() returned.
            // An empty last item may sit at the very end, which substr accepts as a start.
            in_block.push_back(block_view.substr(static_cast<std::size_t>(list[i].data() - all.data()), list[i].size()));
        }
        // Both forms are written from the same list by four routes, each with its own buffer, and
        // compared with one expected text.
        for (bool packed : {true, false}) {
            const std::string expected = packed ? packed_by_definition(items) : unpacked_by_definition(items);
            ByteBuffer from_list, from_views, from_binary, from_block;
            TavoWriter a(from_list), b(from_views), c(from_binary), d(from_block);
            EXPECT_TRUE(a.write_object(Object::make<ObjectKind::StringArray>(list), packed));
            EXPECT_TRUE(b.write_byte_strings(views, packed, tavo::TavoError::Kind::StringTooLong));
            // The last argument names the memory the views lie in. The call before it leaves that
            // out, because its views point at separate strings that share no block.
            EXPECT_TRUE(d.write_byte_strings(in_block, packed, tavo::TavoError::Kind::StringTooLong, block_view));
            EXPECT_EQ(hex_of(from_block), expected) << "round " << round << " packed " << packed;
            // The same list as BinaryArray must give the same bytes, since the element kind
            // doesn't show in what write_object writes.
            EXPECT_TRUE(c.write_object(Object::make<ObjectKind::BinaryArray>(list), packed));
            EXPECT_EQ(hex_of(from_list), expected) << "round " << round << " packed " << packed;
            EXPECT_EQ(hex_of(from_views), expected) << "round " << round << " packed " << packed;
            EXPECT_EQ(hex_of(from_binary), expected) << "round " << round << " packed " << packed;
        }
        const auto total = tavo::packed_total(list, tavo::TavoError::Kind::StringTooLong);
        // Stops the test here if no total came back, because the next check reads the value.
        ASSERT_TRUE(total);
        // The hex text of k bytes has 3k - 1 characters.
        EXPECT_EQ(std::size_t{*total} + 4, (packed_by_definition(items).size() + 1) / 3);
    }
}

}  // namespace
