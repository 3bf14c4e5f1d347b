// Tests of writing TAVO files from Arrow batches (src/from_arrow), on batches
// made here by hand through the C data interface: the bytes are the
// converter's for the same table, whatever the batches, their offsets, the
// layouts of their strings and what their null slots hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/convert/convert.hpp"
#include "src/from_arrow/column_plan.hpp"
#include "src/from_arrow/table_writer.hpp"

namespace {

using tavo::from_arrow::ColumnPlan;
using tavo::from_arrow::OwnedArray;
using tavo::from_arrow::OwnedSchema;
using tavo::from_arrow::Refusal;
using tavo::from_arrow::TableWriter;

// make_array raises this and release_array lowers it, for children and dictionaries as well as
// batches, so a test that ends with 0 has released the whole tree exactly once.
int g_live = 0;  // arrays made and not yet released

// An array's buffers, kept with it until its release callback runs.
struct Storage {
    // An empty entry is handed out as a null pointer. The inner vectors must not be resized once
    // make_array has taken their addresses.
    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<const void*> pointers;
    // Owned here: both the arrays' contents and the heap structs themselves go when the parent is
    // released.
    std::vector<ArrowArray*> children;
    // Owned like the children; null for an array that is not dictionary-encoded.
    ArrowArray* dictionary = nullptr;
};

// Frees what the array refers to but not the ArrowArray struct itself, which belongs to whoever
// holds it: the parent for a child or dictionary, write() for a batch.
void release_array(ArrowArray* array) {
    auto* storage = static_cast<Storage*>(array->private_data);
    for (ArrowArray* child : storage->children) {
        // A null callback marks a child that was already released or moved out; its struct still
        // has to be deleted.
        if (child->release != nullptr) child->release(child);
        delete child;
    }
    if (storage->dictionary != nullptr) {
        if (storage->dictionary->release != nullptr) storage->dictionary->release(storage->dictionary);
        delete storage->dictionary;
    }
    delete storage;
    // The C data interface marks a released array by a null callback, so a second release can be
    // told apart.
    array->release = nullptr;
    --g_live;
}

template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// A validity bitmap (least significant bit first) from one flag per slot.
std::vector<std::uint8_t> bitmap(const std::vector<bool>& set) {
    // The eight spare bytes keep the buffer non-empty even for no flags, so make_array never takes
    // a bitmap for an absent buffer. Five flags give (5 + 7) / 8 + 8 = 9 bytes.
    std::vector<std::uint8_t> out((set.size() + 7) / 8 + 8, 0);
    for (std::size_t i = 0; i < set.size(); ++i) {
        // Slot 10, for example, is bit 2 of byte 1.
        if (set[i]) out[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    return out;
}

// An array from its buffers (an empty one stands for an absent buffer).
ArrowArray* make_array(std::int64_t length, std::int64_t offset, std::int64_t null_count,
                       std::vector<std::vector<std::uint8_t>> buffers, std::vector<ArrowArray*> children = {},
                       ArrowArray* dictionary = nullptr) {
    // The buffers move into the storage before any address is taken, so the pointers below refer
    // to memory that lives until release.
    auto* storage = new Storage{std::move(buffers), {}, std::move(children), dictionary};
    for (const auto& buffer : storage->buffers) storage->pointers.push_back(buffer.empty() ? nullptr : buffer.data());
    auto* array = new ArrowArray{};
    array->length = length;
    array->offset = offset;
    array->null_count = null_count;
    array->n_buffers = static_cast<std::int64_t>(storage->pointers.size());
    array->n_children = static_cast<std::int64_t>(storage->children.size());
    // Taken only after the last push_back, since a growing `pointers` could move its elements and
    // leave this dangling.
    array->buffers = storage->pointers.data();
    array->children = storage->children.empty() ? nullptr : storage->children.data();
    array->dictionary = dictionary;
    array->release = &release_array;
    array->private_data = storage;
    ++g_live;
    return array;
}

// Strings with int32 offsets; a null slot keeps its text (it must not be written).
ArrowArray* utf8(const std::vector<std::string>& items, const std::vector<bool>& valid, std::int64_t offset = 0) {
    // One more entry than there are items: "ab" and "c" give 0, 2, 3, and item i spans entries i
    // to i + 1.
    std::vector<std::int32_t> offsets{0};
    std::string data;
    for (const std::string& item : items) {
        data += item;
        offsets.push_back(static_cast<std::int32_t>(data.size()));
    }
    std::vector<std::uint8_t> text(data.begin(), data.end());
    // With no text at all the buffer would be passed as absent; one unused byte keeps its pointer
    // non-null, and no offset reaches it.
    if (text.empty()) text.push_back(0);
    // Counts the nulls of all slots, including those before `offset`, so the slots skipped by the
    // offset must be valid for the count to fit the array.
    std::int64_t nulls = 0;
    for (bool v : valid) nulls += v ? 0 : 1;
    // The buffers keep every item; only the length shrinks by the offset, so it counts the slots
    // that remain visible.
    return make_array(static_cast<std::int64_t>(items.size()) - offset, offset, nulls,
                      {bitmap(valid), bytes_of(offsets), text});
}

// Strings as 16-byte views, long ones in two data buffers.
ArrowArray* utf8_view(const std::vector<std::string>& items, const std::vector<bool>& valid) {
    // Each view starts with a 4-byte length. Up to 12 bytes of text follow inline, zero-padded;
    // longer text leaves a 4-byte prefix, a buffer index and an offset into that buffer.
    std::vector<std::uint8_t> views(16 * items.size(), 0);
    std::vector<std::uint8_t> data[2];
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto length = static_cast<std::int32_t>(items[i].size());
        std::memcpy(&views[16 * i], &length, 4);
        if (length <= 12) {
            std::memcpy(&views[16 * i + 4], items[i].data(), items[i].size());
        } else {
            // Even items go to the first buffer and odd ones to the second, so a reader that
            // ignores the buffer index gets the wrong text.
            const std::int32_t buffer = static_cast<std::int32_t>(i % 2);
            // Must be read before the insert below, while the size is still the place where this
            // item will begin.
            const auto at = static_cast<std::int32_t>(data[buffer].size());
            data[buffer].insert(data[buffer].end(), items[i].begin(), items[i].end());
            std::memcpy(&views[16 * i + 4], items[i].data(), 4);
            std::memcpy(&views[16 * i + 8], &buffer, 4);
            std::memcpy(&views[16 * i + 12], &at, 4);
        }
    }
    // The layout ends with a buffer of int64 sizes, one for each data buffer. They are taken
    // before the padding byte is added, so they count text only.
    std::vector<std::int64_t> sizes{static_cast<std::int64_t>(data[0].size()),
                                    static_cast<std::int64_t>(data[1].size())};
    for (auto& d : data) d.push_back(0);
    return make_array(static_cast<std::int64_t>(items.size()), 0, -1,
                      {bitmap(valid), views, data[0], data[1], bytes_of(sizes)});
}

// A null count of -1 means "not computed" in the C data interface, which leaves the consumer to
// find the nulls from the bitmap.
template <class T>
ArrowArray* numbers(const std::vector<T>& values, const std::vector<bool>& valid, std::int64_t offset = 0) {
    return make_array(static_cast<std::int64_t>(values.size()) - offset, offset, -1, {bitmap(valid), bytes_of(values)});
}

// Arrow packs booleans one bit per slot in the same order as validity, so bitmap() serves for both
// buffers.
ArrowArray* bools(const std::vector<bool>& values, const std::vector<bool>& valid, std::int64_t offset = 0) {
    return make_array(static_cast<std::int64_t>(values.size()) - offset, offset, -1, {bitmap(valid), bitmap(values)});
}

// A struct array whose single buffer, the validity bitmap, is absent: no row is null as a whole.
// Its offset applies on top of each child's own offset.
ArrowArray* batch(std::int64_t length, std::int64_t offset, std::vector<ArrowArray*> columns) {
    return make_array(length, offset, 0, {{}}, std::move(columns));
}

// Plans one column by wrapping it in a one-field struct schema ("+s"). For a dictionary column
// `format` is the type of the indices and `dictionary_format` that of the values. The schemas are
// locals without release callbacks, so they own nothing.
ColumnPlan plan(std::string name, const char* format, const char* dictionary_format = nullptr) {
    ArrowSchema field{};
    ArrowSchema dictionary{};
    field.format = format;
    field.name = name.c_str();
    if (dictionary_format != nullptr) {
        dictionary.format = dictionary_format;
        field.dictionary = &dictionary;
    }
    ArrowSchema* children[] = {&field};
    ArrowSchema table{};
    table.format = "+s";
    table.n_children = 1;
    table.children = children;
    auto plans = tavo::from_arrow::plan_columns(table);
    EXPECT_TRUE(plans) << (plans ? "" : plans.error().message);
    return (*plans)[0];
}

// Accepts every write and appends a copy of its bytes, so the result does not depend on how the
// writer splits its output.
class CollectingSink final : public tavo::from_arrow::Sink {
public:
    tavo::Expected<void, Refusal> write(std::span<const std::uint8_t> bytes) override {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return {};
    }
    std::vector<std::uint8_t> out;
};

// The file for `batches`, or the first refusal's message.
tavo::Expected<std::vector<std::uint8_t>, std::string> write(std::vector<ColumnPlan> plans, std::uint64_t chunk,
                                                             std::vector<ArrowArray*> batches) {
    // Declared before the writer, and so destroyed after it.
    CollectingSink sink;
    TableWriter writer(std::move(plans), chunk, sink);
    // Every batch gets its owner before start(), so that an early return on a refusal still leaves
    // the batches not yet added to be released by `owned`.
    std::vector<OwnedArray> owned;
    for (ArrowArray* b : batches) {
        owned.emplace_back(b);
        delete b;  // its struct was moved into `owned`
    }
    if (auto started = writer.start(); !started) return tavo::unexpected(started.error().message);
    for (OwnedArray& b : owned) {
        // Ownership passes to the writer with the call, in the order of the rows; start() must
        // come before the first batch and finish() after the last.
        if (auto added = writer.add(std::move(b)); !added) return tavo::unexpected(added.error().message);
    }
    if (auto finished = writer.finish(); !finished) return tavo::unexpected(finished.error().message);
    return sink.out;
}

std::vector<std::uint8_t> converted(std::string_view csv, std::uint64_t chunk) {
    auto file = tavo::convert::convert_csv_to_tavo(csv, chunk, 1000);
    EXPECT_TRUE(file);
    return {file->data(), file->data() + file->size()};
}

// Columns i (Int), s (String), d (Double), b (Bool); row 1 is invalid in every
// column, row 2 holds -0 and a string of two spaces.
constexpr std::string_view kCsv = "i,s,d,b\n1,x,2.5,true\n,,,\n-7,  ,-0,false\n40,last,1e300,true\n";

TEST(TableWriter, WritesTheConvertersBytesWhateverTheBatchesAndNullSlots) {
    const std::vector<ColumnPlan> plans{plan("i", "i"), plan("s", "u"), plan("d", "g"), plan("b", "b")};
    // The sizes run from 1 to far above the table's four rows, and the converter gets the same
    // one. In batch two the struct's offset of 1 adds to each child's 1, so its first row is slot
    // 2 (the null 99), followed by -7 and 40.
    for (std::uint64_t chunk : {1u, 2u, 3u, 10000u}) {
        // Batch one: row 0. Batch two: rows 1-3, through a struct offset of
        // 1 over children that have offsets of their own; the null slots
        // hold values that are not the placeholders.
        auto file = write(plans, chunk,
                          {batch(1, 0,
                                 {numbers<std::int32_t>({1}, {true}), utf8({"x"}, {true}),
                                  numbers<double>({2.5}, {true}), bools({true}, {true})}),
                           batch(3, 1,
                                 {numbers<std::int32_t>({5, 5, 99, -7, 40}, {true, true, false, true, true}, 1),
                                  utf8({"q", "q", "zz", "  ", "last"}, {true, true, false, true, true}, 1),
                                  numbers<double>({0, 0, 7.0, -0.0, 1e300}, {true, true, false, true, true}, 1),
                                  bools({false, false, true, false, true}, {true, true, false, true, true}, 1)})});
        ASSERT_TRUE(file) << file.error();
        // Comparing bytes also catches a lost sign on -0, which would compare equal to 0 as a
        // double.
        EXPECT_EQ(*file, converted(kCsv, chunk)) << "chunk " << chunk;
    }
    EXPECT_EQ(g_live, 0);
}

TEST(TableWriter, EveryStringLayoutWritesTheSameBytes) {
    const std::vector<std::string> items{
        "short", "", "a string longer than twelve", "\xC3\xA9t\xC3\xA9", "gone", "another long string of text"};
    const std::vector<bool> valid{true, true, true, true, false, true};
    // The plain int32-offset layout is the reference that the view and dictionary layouts are
    // compared with.
    auto expected = write({plan("s", "u")}, 4, {batch(6, 0, {utf8(items, valid)})});
    ASSERT_TRUE(expected) << expected.error();

    auto viewed = write({plan("s", "vu")}, 4, {batch(6, 0, {utf8_view(items, valid)})});
    ASSERT_TRUE(viewed) << viewed.error();
    EXPECT_EQ(*viewed, *expected);

    // A dictionary with its items in another order, one of them null.
    ArrowArray* values =
        utf8({"another long string of text", "", "gone", "short", "\xC3\xA9t\xC3\xA9", "a string longer than twelve"},
             {true, true, false, true, true, true});
    // The indices put the items back in the reference's order: 3 is "short", 1 is the empty
    // string, 5 the first long text. All indices are valid; row 4 is null only because index 2
    // points at the dictionary's null value.
    ArrowArray* indices = numbers<std::int16_t>({3, 1, 5, 4, 2, 0}, {true, true, true, true, true, true});
    indices->dictionary = values;
    // The line above lets the reader find the values; this one makes release_array free them along
    // with the indices.
    static_cast<Storage*>(indices->private_data)->dictionary = values;
    auto dictionary = write({plan("s", "s", "u")}, 4, {batch(6, 0, {indices})});
    ASSERT_TRUE(dictionary) << dictionary.error();
    EXPECT_EQ(*dictionary, *expected);
    EXPECT_EQ(g_live, 0);
}

TEST(TableWriter, RefusesWhatTheReaderCouldNotReadBack) {
    // Each item alone is not UTF-8, though the two together are.
    auto split = write({plan("s", "u")}, 10, {batch(2, 0, {utf8({"\xC3", "\xA9"}, {true, true})})});
    ASSERT_FALSE(split);
    // The refusal names the first bad row, although row 1 is invalid as well.
    EXPECT_NE(split.error().find("column 0 ('s') holds text that is not valid UTF-8 at row 0"), std::string::npos)
        << split.error();

    // With one value only index 0 exists, so row 0 passes and row 1, one past the end, is the one
    // refused.
    ArrowArray* values = utf8({"a"}, {true});
    ArrowArray* indices = numbers<std::int32_t>({0, 1}, {true, true});
    indices->dictionary = values;
    static_cast<Storage*>(indices->private_data)->dictionary = values;
    auto outside = write({plan("s", "i", "u")}, 10, {batch(2, 0, {indices})});
    ASSERT_FALSE(outside);
    EXPECT_NE(outside.error().find("row 1 has the dictionary index 1 outside its 1 values"), std::string::npos)
        << outside.error();
    // Refused batches must be released just like written ones.
    EXPECT_EQ(g_live, 0);
}

}  // namespace
