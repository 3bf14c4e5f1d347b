// The format reader and the structural validator are written apart, so each
// checks the other: on converter output, on the committed reader corpus and on
// mutated copies of both, they must agree on whether a file is well formed,
// and where both accept it, on the schema, the rows of every slice and every
// cell with its "IsInvalid" flag. A fixed seed keeps the run reproducible.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "src/convert/convert.hpp"
#include "tavo/reader/tavo_reader.hpp"
#include "tests/cpp/support/hex.hpp"
#include "tests/cpp/support/tavo_validator.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tavotest::Cells;
using tavotest::Strictness;

// What either side makes of a file, in one comparable form.
struct Verdict {
    bool accepted = false;
    std::string fault;  // when refused
    std::vector<tavotest::ColumnSchema> columns;
    std::vector<std::uint64_t> slice_rows;
    std::vector<std::vector<std::string>> cells;  // per column, per row: the element bytes
    std::vector<std::vector<bool>> invalid;       // per column, per row
};

Verdict by_validator(const Bytes& file) {
    Verdict v;
    const auto summary = tavotest::validate_tavo(std::span<const std::uint8_t>(file.data(), file.size()),
                                                 Strictness::Format, Cells::Collect);
    if (!summary) {
        v.fault = summary.error().to_string();
        return v;
    }
    v.accepted = true;
    v.columns = summary->columns;
    v.slice_rows = summary->slice_rows;
    for (const auto& column : summary->cells) {
        v.cells.emplace_back(column.elements.begin(), column.elements.end());
        v.invalid.push_back(column.invalid);
    }
    return v;
}

// Element `i` of a decoded array as the bytes the file stores for it.
std::string element(const tavo::DecodedArray& a, std::uint32_t i) {
    if (a.type == tavo::ValueType::Bool) return std::string(1, static_cast<char>((a.values[i / 8] >> (i % 8)) & 1));
    const std::size_t width = tavo::element_width(a.type);
    if (width != 0) return std::string(reinterpret_cast<const char*>(a.values) + std::size_t{i} * width, width);
    const std::int32_t* off = a.item_offsets();
    return std::string(reinterpret_cast<const char*>(a.owned.data()) + off[i],
                       static_cast<std::size_t>(off[i + 1] - off[i]));
}

Verdict by_reader(const Bytes& file) {
    Verdict v;
    tavo::TavoReader reader(file.data(), file.size());
    const auto metadata = reader.read_metadata();
    if (!metadata) {
        v.fault = metadata.error().message();
        return v;
    }
    for (const auto& column : metadata->columns) {
        v.columns.push_back({column.name, static_cast<std::uint8_t>(column.data_type)});
    }
    v.cells.resize(v.columns.size());
    v.invalid.resize(v.columns.size());
    for (;;) {
        auto slice = reader.next_slice();
        if (!slice) {
            v.fault = slice.error().message();
            return v;
        }
        if (!*slice) break;
        v.slice_rows.push_back((*slice)->rows);
        for (std::size_t j = 0; j < (*slice)->columns.size(); ++j) {
            const tavo::DecodedColumnSlice& c = (*slice)->columns[j];
            for (std::uint32_t r = 0; r < c.values.count; ++r) {
                v.cells[j].push_back(element(c.values, r));
                v.invalid[j].push_back(!c.validity.empty() && ((c.validity.data()[r / 8] >> (r % 8)) & 1) == 0);
            }
        }
    }
    v.accepted = true;
    return v;
}

std::string shown(const Bytes& file) {
    return file.size() <= 400 ? tavotest::to_hex(file.data(), file.size()) : std::to_string(file.size()) + " bytes";
}

// Empty when both sides agree, else what differs.
std::string disagreement(const Bytes& file) {
    const Verdict reader = by_reader(file);
    const Verdict validator = by_validator(file);
    if (reader.accepted != validator.accepted) {
        return reader.accepted ? "only the reader accepts; validator: " + validator.fault
                               : "only the validator accepts; reader: " + reader.fault;
    }
    if (!reader.accepted) return {};
    if (reader.columns != validator.columns) return "schemas differ";
    if (reader.slice_rows != validator.slice_rows) return "slice rows differ";
    for (std::size_t j = 0; j < reader.columns.size(); ++j) {
        if (reader.cells[j] != validator.cells[j]) return "cells of column " + std::to_string(j) + " differ";
        if (reader.invalid[j] != validator.invalid[j]) return "flags of column " + std::to_string(j) + " differ";
    }
    return {};
}

// ---- the files ----

// CSV documents of every column type the conversion infers, invalid cells among them.
std::string generate_csv(std::mt19937_64& rng) {
    static const std::vector<std::string> kCells = {
        "", "0", "-7", "2147483647", "-2147483648", "2147483648", "9223372036854775807", "1.5", "-0", "1e400",
        "nan", "true", "FALSE", "abc", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80", "\"x,y\"", "\"q\"\"q\"",
        std::string(130, 'w'), "12", "3.25", "false",
    };
    const int width = 1 + static_cast<int>(rng() % 4);
    const int rows = static_cast<int>(rng() % 25);
    std::string doc;
    for (int c = 0; c < width; ++c) doc += (c ? ",h" : "h") + std::to_string(c);
    doc += '\n';
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < width; ++c) {
            if (c) doc += ',';
            // Mostly one kind per column, so that columns get numeric types and a few misfits.
            doc += rng() % 4 ? kCells[(c * 5 + (rng() % 3)) % kCells.size()] : kCells[rng() % kCells.size()];
        }
        doc += '\n';
    }
    return doc;
}

std::vector<Bytes> converted_files() {
    std::mt19937_64 rng(20261231);
    std::vector<Bytes> files;
    for (int i = 0; i < 60; ++i) {
        const std::string doc = generate_csv(rng);
        const auto result = tavo::convert::convert_csv_to_tavo(doc, 1 + rng() % 7, rng() % 6);
        EXPECT_TRUE(result) << result.error();
        if (result) files.emplace_back(result->data(), result->data() + result->size());
    }
    return files;
}

std::vector<Bytes> corpus_files() {
    std::vector<Bytes> files;
    const std::filesystem::path dir = std::filesystem::path(TAVO_SOURCE_DIR) / "tests/fuzz/corpus/tavo_reader";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// One random change: a flipped bit, a byte set to a value near a boundary, a
// cut, an inserted or a deleted run of bytes.
Bytes mutate(const Bytes& base, std::mt19937_64& rng) {
    Bytes out = base;
    static const std::uint8_t kValues[] = {0x00, 0x01, 0x02, 0x03, 0x05, 0x7F, 0x80, 0xC3, 0xFF};
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !out.empty(); ++e) {
        const std::size_t at = rng() % out.size();
        switch (rng() % 5) {
            case 0: out[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
            case 1: out[at] = kValues[rng() % std::size(kValues)]; break;
            case 2: out.resize(at); break;
            case 3: out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), 1 + rng() % 4,
                               kValues[rng() % std::size(kValues)]); break;
            default: out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                               out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), at + 1 + rng() % 4)));
        }
    }
    return out;
}

// Hand-made files on the rules where a reader of the format and a check of the
// conversion's output could part: each must be judged as stated, by both.
struct Handmade {
    const char* what;
    std::string metadata;      // after the column count: declarations and column values
    std::string column_slice;  // after the ColumnSlice marker
    bool accepted;
};

Bytes handmade(const Handmade& h) {
    Bytes file;
    for (std::string_view part : {std::string_view("91 4C 01 01 00 91 4C 02 01 00 00 00 0C 00 00 00 54 61 62 6C 65 43"
                                                   " 6F 6C 75 6D 6E 73 02 01 01 00 00 00 00 01 00 00 00"),
                                  std::string_view(h.metadata), std::string_view("91 4C 03 01 00 00 00 91 4C 04"),
                                  std::string_view(h.column_slice), std::string_view("91 4C 05")}) {
        const Bytes bytes = tavotest::from_hex(part);
        file.insert(file.end(), bytes.begin(), bytes.end());
    }
    return file;
}

TEST(ReaderDifferential, HandmadeFilesOfTheFormatAreJudgedAsStated) {
    const std::string name = "04 00 00 00 4E 61 6D 65 0A 00 ", data_type = "08 00 00 00 44 61 74 61 54 79 70 65 0C 00 ";
    const std::string declared = "02 00 00 00 " + name + data_type + "01 01 00 00 00 61 01 01 00 00 00 02";
    const std::string type_first = "02 00 00 00 " + data_type + name + "01 01 00 00 00 02 01 01 00 00 00 61";
    const std::string name_default =
        "02 00 00 00 04 00 00 00 4E 61 6D 65 0A 01 02 00 00 00 7A 7A " + data_type + "00 01 01 00 00 00 02";
    const std::string ints = "01 02 02 00 00 00 07 00 00 00 09 00 00 00 ";
    const std::string is_invalid = "09 00 00 00 49 73 49 6E 76 61 6C 69 64 ";
    const Handmade cases[] = {
        {"run-length array, one value per run byte", declared,
         "02 02 03 00 00 00 02 00 00 00 01 00 02 00 00 00 07 00 00 00 09 00 00 00 00 00 00 00", true},
        {"run-length array with fewer values than run bytes", declared,
         "02 02 03 00 00 00 02 00 00 00 01 00 01 00 00 00 07 00 00 00 00 00 00 00", false},
        {"flagged row", declared, ints + "01 00 00 00 " + is_invalid + "03 01 02 00 00 00 40", true},
        {"IsInvalid of three bits for two rows", declared, ints + "01 00 00 00 " + is_invalid + "03 01 03 00 00 00 40",
         false},
        {"IsInvalid after another property is an ordinary one", declared,
         ints + "02 00 00 00 01 00 00 00 70 01 02 01 00 00 00 05 00 00 00 " + is_invalid + "03 01 03 00 00 00 20", true},
        {"IsInvalid as a plain array is an ordinary one", declared,
         ints + "01 00 00 00 " + is_invalid + "01 01 01 00 00 00 01", true},
        {"ErrorCode of one element for two rows", declared,
         ints + "01 00 00 00 09 00 00 00 45 72 72 6F 72 43 6F 64 65 01 03 01 00 00 00 00 00 00 00 00 00 00 00", false},
        {"DataType declared before Name", type_first, ints + "00 00 00 00", true},
        {"Name from the declared default", name_default, ints + "00 00 00 00", true},
    };
    for (const Handmade& h : cases) {
        const Bytes file = handmade(h);
        EXPECT_EQ(by_reader(file).accepted, h.accepted) << h.what << ": " << by_reader(file).fault;
        EXPECT_EQ(disagreement(file), "") << h.what;
    }
    const Verdict defaulted = by_validator(handmade(cases[8]));
    ASSERT_TRUE(defaulted.accepted) << defaulted.fault;
    EXPECT_EQ(defaulted.columns[0].name, "zz");
    EXPECT_EQ(by_validator(handmade(cases[2])).invalid[0], (std::vector<bool>{false, true}));
}

TEST(ReaderDifferential, CorpusHasFilesOfTheFormatBeyondTheConversion) {
    // The corpus carries run-length and bit arrays, further properties and
    // table-level entries; a corpus of converter output alone would leave the
    // Format rules untried.
    const auto corpus = corpus_files();
    ASSERT_GE(corpus.size(), 5u);
    std::size_t beyond = 0;
    for (const Bytes& file : corpus) {
        EXPECT_EQ(disagreement(file), "") << shown(file);
        beyond += by_validator(file).accepted &&
                  !tavotest::validate_tavo(std::span<const std::uint8_t>(file.data(), file.size()), Strictness::Converter);
    }
    EXPECT_GE(beyond, 1u);
}

TEST(ReaderDifferential, ConvertedFilesAreReadAlike) {
    for (const Bytes& file : converted_files()) {
        ASSERT_TRUE(by_reader(file).accepted) << shown(file);
        EXPECT_EQ(disagreement(file), "") << shown(file);
    }
}

TEST(ReaderDifferential, EverySingleByteChangeOfTheCorpusIsJudgedAlike) {
    std::size_t accepted = 0, refused = 0;
    for (const Bytes& base : corpus_files()) {
        for (std::size_t i = 0; i < base.size(); ++i) {
            for (std::uint8_t mask : {0x01, 0x80, 0xFF, 0x7F}) {
                Bytes file = base;
                file[i] ^= mask;
                const std::string differs = disagreement(file);
                ASSERT_EQ(differs, "") << "byte " << i << " ^ " << int(mask) << ": " << shown(file);
                (by_validator(file).accepted ? accepted : refused) += 1;
            }
        }
    }
    // Both outcomes occur, so neither side can agree by refusing everything.
    EXPECT_GT(accepted, 100u);
    EXPECT_GT(refused, 100u);
}

TEST(ReaderDifferential, MutatedFilesAreJudgedAlike) {
    std::vector<Bytes> bases = converted_files();
    for (Bytes& file : corpus_files()) bases.push_back(std::move(file));
    std::mt19937_64 rng(7031);
    std::size_t accepted = 0;
    for (int round = 0; round < 40; ++round) {
        for (const Bytes& base : bases) {
            const Bytes file = mutate(base, rng);
            const std::string differs = disagreement(file);
            ASSERT_EQ(differs, "") << shown(file);
            accepted += by_validator(file).accepted;
        }
    }
    EXPECT_GT(accepted, 100u);
}

}  // namespace
