// FileSlices against a single reader of the whole file: the same slices, bytes
// for bytes, whatever the threads, the columns or the rows asked for, and the
// same first fault in a damaged file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "src/convert/convert.hpp"
#include "src/read_back/decode_table.hpp"
#include "src/read_back/slice_source.hpp"
#include "src/read_back/table_views.hpp"

namespace {

using tavo::read_back::FileSlices;
using tavo::read_back::ReadPlan;

// Owns its copy; TavoBytes points at it.
class OwnedBytes final : public tavo::read_back::TavoBytes {
public:
    static std::shared_ptr<const OwnedBytes> make(std::vector<std::uint8_t> bytes) {
        auto* storage = new std::vector<std::uint8_t>(std::move(bytes));
        return std::shared_ptr<const OwnedBytes>(new OwnedBytes(storage));
    }
    ~OwnedBytes() override { delete storage_; }

private:
    explicit OwnedBytes(std::vector<std::uint8_t>* storage)
        : TavoBytes(storage->data(), storage->size()), storage_(storage) {}
    std::vector<std::uint8_t>* storage_;
};

void put_array(std::string& out, const tavo::DecodedArray& a) {
    out += "[" + std::to_string(static_cast<int>(a.type)) + ":" + std::to_string(a.count) + ":";
    const std::size_t width = tavo::element_width(a.type);
    if (a.type == tavo::ValueType::Bool) {
        for (std::uint32_t i = 0; i < a.count; ++i) out += ((a.values[i / 8] >> (i % 8)) & 1) ? '1' : '0';
    } else if (width != 0) {
        out.append(reinterpret_cast<const char*>(a.values), std::size_t{a.count} * width);
    } else {
        const std::int32_t* off = a.item_offsets();
        for (std::uint32_t i = 0; i < a.count; ++i) {
            out += std::to_string(off[i + 1] - off[i]) + ":";
            out.append(reinterpret_cast<const char*>(a.owned.data()) + off[i],
                       static_cast<std::size_t>(off[i + 1] - off[i]));
        }
    }
    out += "]";
}

// Everything a slice hands out, as one string.
std::string canonical(const tavo::DecodedSlice& s) {
    std::string out = "rows " + std::to_string(s.rows) + "\n";
    for (const auto& c : s.columns) {
        put_array(out, c.values);
        out += " invalid " + std::to_string(c.invalid_count) + ":";
        for (std::uint32_t i = 0; i < s.rows && !c.validity.empty(); ++i) {
            out += ((c.validity.data()[i / 8] >> (i % 8)) & 1) ? '1' : '0';
        }
        if (c.error_code) put_array(out, *c.error_code);
        if (c.has_replaced_value) put_array(out, *c.has_replaced_value);
        for (const auto& p : c.other_properties) {
            out += p.name;
            put_array(out, p.value);
        }
        out += "\n";
    }
    return out;
}

struct Outcome {
    std::vector<std::string> slices;
    std::string fault;  // "offset: reason", or empty
};

Outcome read_all(const std::vector<std::uint8_t>& file, ReadPlan plan) {
    plan.threaded_bytes = 0;  // threads for slices of any size
    Outcome out;
    auto source = OwnedBytes::make(file);
    auto slices = FileSlices::open(source, std::move(plan));
    if (!slices) {
        out.fault = "open " + std::to_string(slices.error().offset) + ": " + slices.error().reason;
        return out;
    }
    for (;;) {
        auto next = (*slices)->next();
        if (!next) {
            out.fault = std::to_string(next.error().offset) + ": " + next.error().reason;
            // The fault is repeated, not followed by more slices.
            auto again = (*slices)->next();
            EXPECT_FALSE(again);
            break;
        }
        if (!*next) break;
        out.slices.push_back(canonical((*next)->slice));
    }
    return out;
}

// Converter output: `n` rows of five columns of several kinds, with invalid
// cells, in slices of `chunk` rows.
std::vector<std::uint8_t> converted(std::size_t n, std::size_t chunk, unsigned seed) {
    std::mt19937 rng(seed);
    std::string doc = "i,s,b,d,t\n";
    for (std::size_t r = 0; r < n; ++r) {
        doc += rng() % 9 ? std::to_string(static_cast<int>(rng() % 2000) - 1000) : std::string("x");
        doc += ",";
        doc += std::string(rng() % 20, static_cast<char>('a' + rng() % 26));
        doc += rng() % 2 ? ",true," : ",false,";
        doc += rng() % 7 ? std::to_string(rng() % 100000) + ".25" : std::string("nan?");
        doc += rng() % 5 ? ",same\n" : ",other\n";
    }
    auto result = tavo::convert::convert_csv_to_tavo(doc, chunk, 50);
    EXPECT_TRUE(result);
    return std::vector<std::uint8_t>(result->data(), result->data() + result->size());
}

TEST(FileSlicesTest, ThreadsHandOutWhatOneReaderDoes) {
    for (const auto& [rows, chunk] : {std::pair{0, 3}, {1, 5}, {40, 7}, {3000, 64}, {500, 1000}}) {
        const auto file = converted(rows, chunk, 7 + rows);
        const Outcome one = read_all(file, ReadPlan{});
        EXPECT_EQ(one.fault, "");
        for (std::size_t threads : {2, 3, 8}) {
            ReadPlan plan;
            plan.threads = threads;
            const Outcome many = read_all(file, plan);
            EXPECT_EQ(many.fault, one.fault);
            EXPECT_EQ(many.slices, one.slices) << rows << " rows, " << threads << " threads";
        }
    }
}

// A projection gives the columns of a full read, in the order asked for.
TEST(FileSlicesTest, ProjectionsAreColumnsOfTheFullRead) {
    const auto file = converted(1500, 100, 3);
    ReadPlan all;
    const Outcome full = read_all(file, all);
    const std::vector<std::vector<std::uint32_t>> projections = {{}, {0}, {4}, {3, 1}, {4, 2, 0}, {1, 2, 3, 4, 0}};
    for (const auto& columns : projections) {
        for (std::size_t threads : {1, 4}) {
            ReadPlan plan;
            plan.columns = columns;
            plan.threads = threads;
            const Outcome part = read_all(file, plan);
            ASSERT_EQ(part.slices.size(), full.slices.size());
            for (std::size_t k = 0; k < full.slices.size(); ++k) {
                // The full slice's lines: rows, then one per column.
                std::vector<std::string> lines;
                std::size_t at = 0;
                while (at < full.slices[k].size()) {
                    const std::size_t nl = full.slices[k].find('\n', at);
                    lines.push_back(full.slices[k].substr(at, nl - at + 1));
                    at = nl + 1;
                }
                std::string want = lines[0];
                for (std::uint32_t j : columns) want += lines[1 + j];
                EXPECT_EQ(part.slices[k], want);
            }
        }
    }
}

// Rows [first, first + count) are the full read's rows, cut at the edges.
TEST(FileSlicesTest, RowWindowsCutTheFullRead) {
    const auto file = converted(1000, 64, 11);
    auto source = OwnedBytes::make(file);
    auto table = tavo::read_back::decode_table(source);
    ASSERT_TRUE(table);
    for (const auto& [first, count] : {std::pair<std::uint64_t, std::uint64_t>{0, 10},
                                       {0, 64},
                                       {63, 2},
                                       {64, 64},
                                       {100, 333},
                                       {990, 100},
                                       {1000, 5},
                                       {5000, 1},
                                       {7, 0}}) {
        std::vector<std::string> want;
        std::uint64_t row = 0;
        for (const auto& s : (*table)->slices) {
            const std::uint64_t b = row, e = row + s->slice.rows;
            row = e;
            if (count == 0 || e <= first || b >= first + count) continue;
            const auto cb = static_cast<std::uint32_t>(std::max(first, b) - b);
            const auto ce = static_cast<std::uint32_t>(std::min(first + count, e) - b);
            want.push_back(canonical(tavo::read_back::cut_rows(s->slice, cb, ce)));
        }
        for (std::size_t threads : {1, 3}) {
            ReadPlan plan;
            plan.first_row = first;
            plan.row_count = count;
            plan.threads = threads;
            const Outcome got = read_all(file, plan);
            EXPECT_EQ(got.fault, "");
            EXPECT_EQ(got.slices, want) << first << "+" << count;
        }
    }
}

// Every column slice's size is counted, decoded or skipped: with the section
// marker and the column count they make up the slice, and the decoded ones make
// up the bytes a plan reads (what the threads and batches are sized by).
TEST(FileSlicesTest, ColumnBytesMakeUpTheSlice) {
    const auto file = converted(900, 100, 3);
    for (const auto& columns :
         {std::optional<std::vector<std::uint32_t>>{}, std::optional<std::vector<std::uint32_t>>{{3, 1}},
          std::optional<std::vector<std::uint32_t>>{std::vector<std::uint32_t>{}}}) {
        ReadPlan plan;
        plan.columns = columns;
        auto slices = FileSlices::open(OwnedBytes::make(file), plan);
        ASSERT_TRUE(slices);
        int seen = 0;
        for (;;) {
            auto next = (*slices)->next();
            ASSERT_TRUE(next);
            if (!*next) break;
            const tavo::DecodedSlice& s = (*next)->slice;
            std::size_t all = 0;
            for (const auto& c : s.counts) all += c.bytes;
            EXPECT_EQ(3 + 4 + all, s.end - s.begin);
            std::size_t selected = 0;
            for (std::uint32_t j = 0; j < s.counts.size(); ++j) {
                if (!columns || std::find(columns->begin(), columns->end(), j) != columns->end()) {
                    selected += s.counts[j].bytes;
                }
            }
            EXPECT_EQ(s.decoded_bytes, selected);
            EXPECT_GT(s.counts[1].bytes, 0u);
            ++seen;
        }
        EXPECT_EQ(seen, 9);
    }
}

// Damaged copies: several threads meet the fault one reader meets, after the
// same slices; with a projection, both skip the same columns.
TEST(FileSlicesTest, DamagedFilesFailAsWithOneReader) {
    const auto file = converted(800, 50, 5);
    std::mt19937 rng(99);
    int faults = 0;
    for (int round = 0; round < 300; ++round) {
        auto damaged = file;
        const int changes = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < changes; ++k)
            damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        if (rng() % 4 == 0) damaged.resize(rng() % damaged.size());
        std::optional<std::vector<std::uint32_t>> columns;
        if (round % 3 == 1) columns = std::vector<std::uint32_t>{2, 0};
        ReadPlan one;
        one.columns = columns;
        ReadPlan many = one;
        many.threads = 4;
        const Outcome a = read_all(damaged, one);
        const Outcome b = read_all(damaged, many);
        EXPECT_EQ(a.fault, b.fault) << "round " << round;
        EXPECT_EQ(a.slices, b.slices) << "round " << round;
        faults += !a.fault.empty();
    }
    EXPECT_GT(faults, 100);  // the damage is mostly seen
}

// A column skipped is still checked enough to find the next one: a wrong
// type or row count in it fails, but a fault inside its values does not.
TEST(FileSlicesTest, SkippedColumnsAreCheckedForTheirFraming) {
    const std::string doc = "a,b\n1,x\n2,y\n";
    auto result = tavo::convert::convert_csv_to_tavo(doc, 10, 10);
    ASSERT_TRUE(result);
    std::vector<std::uint8_t> file(result->data(), result->data() + result->size());
    // Column b's values: a plain String array of items "x" and "y".
    const std::size_t x = std::string_view(reinterpret_cast<const char*>(file.data()), file.size()).rfind("\x01x\x01y");
    ASSERT_NE(x, std::string::npos);
    auto bad_text = file;
    bad_text[x + 1] = 0xFF;  // not UTF-8
    ReadPlan only_a;
    only_a.columns = std::vector<std::uint32_t>{0};
    EXPECT_NE(read_all(bad_text, ReadPlan{}).fault, "");
    EXPECT_EQ(read_all(bad_text, only_a).fault, "");
    auto bad_count = file;
    bad_count[x - 8] = 3;  // the element count (i32 before the byte total): 3 rows, not 2
    EXPECT_NE(read_all(bad_count, only_a).fault.find("3 values, but column 0 of this slice has 2"), std::string::npos)
        << read_all(bad_count, only_a).fault;
}

}  // namespace
