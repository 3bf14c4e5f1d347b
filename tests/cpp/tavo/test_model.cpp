// The table model: object queries, bit packing, error texts, section names and
// the column metadata lookup.

#include <gtest/gtest.h>

#include <random>

#include "tavo/error.hpp"
#include "tavo/metadata.hpp"
#include "tavo/object.hpp"
#include "tests/cpp/tavo/writer_test_util.hpp"

namespace {

using tavo::BitArray;
using tavo::BoolArray;
using tavo::ByteString;
using tavo::ColumnMetadata;
using tavo::Metadata;
using tavo::Object;
using tavo::ObjectKind;
using tavo::SectionId;
using tavo::TavoError;
using tavo::ValueType;
using Kind = TavoError::Kind;
using namespace tavotest;

// One object of every variant, in variant order, with its value type id.
std::vector<std::pair<Object, std::uint8_t>> one_of_each() {
    // The order matters: ObjectTest expects an object's position to equal its kind number, with
    // scalars at even positions and the array of the same type right after. A new variant must be
    // added at its matching place.
    std::vector<std::pair<Object, std::uint8_t>> all;
    all.emplace_back(Object::make<ObjectKind::Bool>(true), 0x01);
    all.emplace_back(Object::make<ObjectKind::BoolArray>(bools({1, 0})), 0x01);
    all.emplace_back(Object::make<ObjectKind::Int>(7), 0x02);
    all.emplace_back(Object::make<ObjectKind::IntArray>(std::vector<std::int32_t>{1, 2, 3}), 0x02);
    all.emplace_back(Object::make<ObjectKind::Long>(std::int64_t{7}), 0x03);
    all.emplace_back(Object::make<ObjectKind::LongArray>(std::vector<std::int64_t>{}), 0x03);
    all.emplace_back(Object::make<ObjectKind::Float>(1.0f), 0x04);
    all.emplace_back(Object::make<ObjectKind::FloatArray>(std::vector<float>{1.0f}), 0x04);
    all.emplace_back(Object::make<ObjectKind::Double>(1.0), 0x05);
    all.emplace_back(Object::make<ObjectKind::DoubleArray>(std::vector<double>{1, 2}), 0x05);
    all.emplace_back(Object::make<ObjectKind::Opaque64A>(std::uint64_t{1}), 0x06);
    all.emplace_back(Object::make<ObjectKind::Opaque64AArray>(std::vector<std::uint64_t>{1}), 0x06);
    all.emplace_back(Object::make<ObjectKind::Opaque64B>(std::uint64_t{1}), 0x07);
    all.emplace_back(Object::make<ObjectKind::Opaque64BArray>(std::vector<std::uint64_t>{1, 2}), 0x07);
    all.emplace_back(Object::make<ObjectKind::Opaque64C>(std::uint64_t{1}), 0x08);
    all.emplace_back(Object::make<ObjectKind::Opaque64CArray>(std::vector<std::uint64_t>{}), 0x08);
    all.emplace_back(Object::make<ObjectKind::Opaque64D>(std::uint64_t{1}), 0x09);
    all.emplace_back(Object::make<ObjectKind::Opaque64DArray>(std::vector<std::uint64_t>{1, 2, 3}), 0x09);
    all.emplace_back(Object::make<ObjectKind::String>(std::string()), 0x0A);
    all.emplace_back(Object::make<ObjectKind::StringArray>(string_list({})), 0x0A);
    all.emplace_back(Object::make<ObjectKind::Binary>(ByteString{5}), 0x0C);
    // Built from the same string_list helper as the String array above, so the kind alone decides
    // that the value type is 0C and not 0A.
    all.emplace_back(Object::make<ObjectKind::BinaryArray>(string_list({"a", "b"})), 0x0C);
    all.emplace_back(Object::make<ObjectKind::Opaque128>(tavo::Opaque128Value{}), 0x0D);
    all.emplace_back(Object::make<ObjectKind::Opaque128Array>(std::vector<tavo::Opaque128Value>(4)), 0x0D);
    return all;
}

TEST(ObjectTest, ValueTypeScalarAndCountForEveryVariant) {
    // One length per array variant, in the order of one_of_each. Changing an array there means
    // changing its number here: IntArray at position 3 uses entry 3 / 2 = 1, which is 3.
    const std::vector<std::size_t> array_lengths = {2, 3, 0, 1, 2, 1, 2, 0, 3, 0, 2, 4};
    const auto all = one_of_each();
    // This check is fatal because the loop indexes array_lengths by i / 2, and its 12 entries
    // cover exactly 24 objects.
    ASSERT_EQ(all.size(), 24u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Object& object = all[i].first;
        SCOPED_TRACE("variant " + std::to_string(i));
        EXPECT_EQ(static_cast<std::size_t>(object.kind()), i);
        EXPECT_EQ(tavo::to_byte(object.value_type()), all[i].second);
        // The ids run from 01 to 0D, and 0B is the one value in that range that no variant has.
        EXPECT_NE(tavo::to_byte(object.value_type()), 0x0B);
        // Even positions hold scalars. For example, position 2 is Int and position 3 is IntArray,
        // both with value type 02.
        EXPECT_EQ(object.is_scalar(), i % 2 == 0);
        // A scalar counts one element whatever it holds (the String here is empty).
        EXPECT_EQ(object.element_count(), i % 2 == 0 ? 1u : array_lengths[i / 2]);
    }
}

// The rule the packing must match: boolean i at bit 7 - i % 8 of byte i / 8.
BitArray pack_bit_by_bit(const std::vector<std::uint8_t>& flags) {
    BitArray bits;
    bits.bit_count = flags.size();
    // Rounds up to whole bytes, so 9 flags need (9 + 7) / 8 = 2 bytes and no flags need none.
    // Filling with zero keeps the unused low bits of the last byte clear.
    bits.bytes.assign((flags.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < flags.size(); ++i) {
        // The flag is tested against zero instead of being shifted into place, so its numeric
        // value cannot matter. Flag 8 sets 80 in byte 1.
        if (flags[i] != 0) bits.bytes[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
    }
    return bits;
}

TEST(BitPackingTest, Examples) {
    struct Case {
        std::vector<std::uint8_t> flags;
        const char* bytes;
    };
    // In the sixth case the flags 1011 0000 give B0 and the ninth flag opens a second byte as 80.
    // The last case shows that a final false flag still takes a byte: 17 flags give three.
    const std::vector<Case> cases = {
        {{}, ""},
        {{1}, "80"},
        {{0}, "00"},
        {{1, 1, 1, 1, 1, 1, 1, 1}, "FF"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "01"},
        {{1, 0, 1, 1, 0, 0, 0, 0, 1}, "B0 80"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 1}, "00 80"},
        {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, "FF FF 00"},
    };
    for (const Case& c : cases) {
        const BitArray bits = BoolArray(c.flags).encode_to_bit_array();
        EXPECT_EQ(bits.bit_count, c.flags.size());
        EXPECT_EQ(hex_of(bits.bytes), canon(c.bytes));
    }
    // Covers a default-constructed array, next to the empty flag list in the table above.
    const BitArray empty = BoolArray().encode_to_bit_array();
    EXPECT_EQ(empty.bit_count, 0u);
    EXPECT_TRUE(empty.bytes.empty());
    EXPECT_EQ(empty.bytes.capacity(), 0u);  // nothing allocated
}

TEST(BitPackingTest, MatchesPerBitRuleForRandomPatterns) {
    std::mt19937 random(20240611);
    // Covering each length from 0 to 200 hits every remainder modulo 8 many times, with both short
    // and long runs of full bytes before the tail.
    for (std::size_t n = 0; n <= 200; ++n) {
        for (int density : {0, 10, 50, 90, 100}) {
            std::vector<std::uint8_t> flags(n);
            // A flag is set when a number from 0 to 99 falls below the density, so 0 gives all
            // false and 100 gives all true.
            for (auto& flag : flags) flag = static_cast<int>(random() % 100) < density ? 1 : 0;
            const BitArray bits = BoolArray(flags).encode_to_bit_array();
            const BitArray expected = pack_bit_by_bit(flags);
            // A fatal check stops at the first mismatch, which is the shortest failing length, and
            // the message names it along with the density.
            ASSERT_EQ(bits, expected) << "n=" << n << " density=" << density;
            // Allocated once at the final size.
            EXPECT_EQ(bits.bytes.capacity(), bits.bytes.size()) << "n=" << n;
        }
    }
}

TEST(BitPackingTest, AnyNonzeroFlagByteIsTrue) {
    // BoolArray reads a nonzero byte as true; the packing agrees, so a byte
    // like 0x80 or 0xFF can neither vanish nor spill into a neighbour's bit.
    std::mt19937 random(7);
    // Lengths 8, 16 and 64 fill whole bytes, while 23 and 65 leave a partly used last byte. None
    // is shorter than 8, so the first and last flags set below are different ones.
    for (std::size_t n : {8u, 16u, 23u, 64u, 65u}) {
        std::vector<std::uint8_t> flags(n);
        // The random byte may itself turn out to be 0; it then counts as false in both packings,
        // so the comparison still holds.
        for (auto& flag : flags) flag = random() % 2 ? static_cast<std::uint8_t>(random()) : 0;
        // Set after the random fill so that they are not overwritten. 0x80 is true although its
        // lowest bit is clear, and 0xFF would touch neighbouring bits if it were shifted without
        // first being reduced to one bit.
        flags[0] = 0x80;
        flags[n - 1] = 0xFF;
        EXPECT_EQ(BoolArray(flags).encode_to_bit_array(), pack_bit_by_bit(flags)) << "n=" << n;
    }
}

TEST(TavoErrorTest, EveryKindDisplaysItsMessage) {
    // Kinds without details convert directly to an error. Those whose text includes ids or version
    // numbers are made through the named functions: unsupported_version(255, 10) must read
    // "255.10", with both parts in decimal.
    const std::vector<std::pair<TavoError, std::string>> cases = {
        {Kind::InvalidBytes, "invalid bytes"},
        {Kind::InvalidInt, "invalid int"},
        {Kind::InvalidLong, "invalid long"},
        {Kind::InvalidFloat, "invalid float"},
        {Kind::InvalidDouble, "invalid double"},
        {Kind::InvalidString, "invalid string"},
        {Kind::InvalidBool, "invalid bool"},
        {TavoError::invalid_section_id(255), "invalid section id 255"},
        {TavoError::invalid_section_id(0), "invalid section id 0"},
        {TavoError::invalid_section_id(6), "invalid section id 6"},
        {TavoError::invalid_section_id(42), "invalid section id 42"},
        {TavoError::wrong_section_id(SectionId::TableSlice, SectionId::TableEnd),
         "wrong section id, expected TableSlice, got TableEnd"},
        {TavoError::wrong_section_id(SectionId::FileHeader, SectionId::TableMetadata),
         "wrong section id, expected FileHeader, got TableMetadata"},
        {TavoError::wrong_section_id(SectionId::ColumnSlice, SectionId::ColumnSlice),
         "wrong section id, expected ColumnSlice, got ColumnSlice"},
        {Kind::MagicNumberMismatch, "magic number mismatch"},
        {TavoError::unsupported_version(2, 0), "unsupported version 2.0"},
        {TavoError::unsupported_version(255, 10), "unsupported version 255.10"},
        {Kind::InvalidSize, "invalid size"},
        {Kind::MetadataValueArrayLength, "metadata value array length must be zero or one"},
        {Kind::InvalidValueType, "invalid value type"},
        {Kind::UnknownTypeId, "unknown type id"},
        {Kind::InvalidObject, "invalid object"},
        {Kind::InvalidMetadata, "invalid metadata"},
        {Kind::ColumnCountMismatch, "column count mismatch"},
        {Kind::InvalidEncoding, "invalid encoding"},
        {Kind::StringTooLong, "string too long"},
        {Kind::BytesTooLong, "bytes too long"},
        {Kind::TooManyColumns, "too many columns"},
        {Kind::TooManyMetadata, "too many metadata"},
        {Kind::TooManyProperties, "too many properties"},
        {Kind::TooManyValuesInArray, "too many values in array"},
        {Kind::InvalidRunLengthEncodedObject, "invalid run-length encoded object"},
    };
    for (const auto& [error, message] : cases) EXPECT_EQ(error.message(), message);
    // The declaration order is part of the contract too.
    EXPECT_EQ(static_cast<int>(Kind::InvalidSectionId), 7);
    // These fixed positions catch a kind inserted or removed ahead of them, which would shift the
    // number of every later kind.
    EXPECT_EQ(static_cast<int>(Kind::StringTooLong), 19);
    EXPECT_EQ(static_cast<int>(Kind::InvalidRunLengthEncodedObject), 25);
}

TEST(SectionIdTest, DisplayNamesAndBytes) {
    // The same numbers follow the bytes 91 4C in the files used by the reader tests, so they are
    // part of the stored format and cannot be reassigned.
    const std::vector<std::tuple<SectionId, int, std::string_view>> cases = {
        {SectionId::FileHeader, 1, "FileHeader"},   {SectionId::TableMetadata, 2, "TableMetadata"},
        {SectionId::TableSlice, 3, "TableSlice"},   {SectionId::ColumnSlice, 4, "ColumnSlice"},
        {SectionId::TableEnd, 5, "TableEnd"},
    };
    for (const auto& [id, byte, name] : cases) {
        EXPECT_EQ(static_cast<int>(id), byte);
        EXPECT_EQ(tavo::display_name(id), name);
    }
}

ColumnMetadata column(std::string name, ValueType type, std::vector<Metadata> entries = {}) {
    return ColumnMetadata{std::move(name), type, std::move(entries)};
}

TEST(ColumnMetadataTest, ReservedNamesAreMadeFromTheColumn) {
    // The column is a temporary that is gone after this statement, so the result has to own its
    // value. A reference into the column would dangle by the time it is read below.
    const auto price = column("price", ValueType::Double).get("Name");
    ASSERT_TRUE(price.has_value());
    EXPECT_TRUE(price->is_owned());
    EXPECT_EQ(price->get(), text("price"));

    // An empty column name is still a name: the lookup yields an empty String, not a missing
    // value.
    const auto unnamed = column("", ValueType::Int).get("Name");
    ASSERT_TRUE(unnamed.has_value());
    EXPECT_EQ(unnamed->get(), text(""));

    const auto as_double = column("x", ValueType::Double).get("DataType");
    ASSERT_TRUE(as_double.has_value());
    // The type is returned as a one-byte Binary holding the value type id, 05 for Double and 0A
    // for String, matching what the writer tests expect in a column's row.
    EXPECT_EQ(as_double->get(), Object::make<ObjectKind::Binary>(ByteString{0x05}));
    const auto as_string = column("x", ValueType::String).get("DataType");
    ASSERT_TRUE(as_string.has_value());
    EXPECT_EQ(as_string->get(), Object::make<ObjectKind::Binary>(ByteString{0x0A}));
}

TEST(ColumnMetadataTest, OtherNamesFindTheFirstEntryByExactBytes) {
    std::vector<Metadata> entries;
    // This entry uses a reserved name with a different type and value, so returning it by mistake
    // would show up as Int 7 where "weight" is expected.
    entries.push_back({"Name", Object::make<ObjectKind::Int>(7), std::nullopt});
    entries.push_back({"unit", text("kg"), std::nullopt});
    entries.push_back({"unit", text("lb"), std::nullopt});
    entries.push_back({"Description", text("mass"), text("none")});
    // The column is kept in a variable because ordinary lookups return references into its
    // entries; it must outlive the results checked below.
    const ColumnMetadata c = column("weight", ValueType::Double, std::move(entries));

    // The reserved property hides the entry of the same name.
    EXPECT_EQ(c.get("Name")->get(), text("weight"));

    const auto unit = c.get("unit");
    ASSERT_TRUE(unit.has_value());
    EXPECT_FALSE(unit->is_owned());
    // Index 1 is the "kg" entry. Comparing addresses proves both that the first of the two "unit"
    // entries is chosen and that nothing was copied.
    EXPECT_EQ(&unit->get(), &c.metadata[1].value);  // a reference, not a copy

    const auto description = c.get("Description");
    ASSERT_TRUE(description.has_value());
    EXPECT_EQ(description->get(), text("mass"));  // the value, never the default

    // Near misses of existing names: different case, a trailing space, an extra character and a
    // missing last character. A lookup that ignored case, trimmed or matched prefixes would find
    // one of them.
    for (std::string_view miss : {"name", "Name ", "unit ", "Unit", "", "DataType2", "Descriptio"}) {
        EXPECT_FALSE(c.get(miss).has_value()) << "'" << miss << "'";
    }
    // A column built by this system has no entries: only the reserved two exist.
    EXPECT_FALSE(column("a", ValueType::Int).get("Description").has_value());
    // The reserved names are matched by exact case as well, so "name" is not answered from the
    // column's own name.
    EXPECT_FALSE(column("a", ValueType::Int).get("name").has_value());
}

}  // namespace
