// The CSV reader: the dialect rule by rule, the positions in its UTF-8 error,
// the strict UTF-8 validator, the cell arena, and the bitmap-driven reader
// against the byte-at-a-time reference on generated documents, with every
// instruction set the processor has and in other dialects.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "src/csv/csv_reader.hpp"
#include "src/csv/dialect.hpp"
#include "src/memory/cell_arena.hpp"
#include "tavo/common/cpu_features.hpp"
#include "tavo/common/utf8_check.hpp"
#include "tests/cpp/csv/csv_reference.hpp"
#include "tests/cpp/support/hex.hpp"
#include "tests/cpp/support/test_rounds.hpp"

namespace {

using csvtavotest::ReferenceResult;
using tavo::csv::CsvReader;
using tavo::csv::Dialect;
using tavo::csv::ReadStatus;
using tavo::memory::CellArena;
using tavotest::hex_bytes;
using Records = std::vector<std::vector<std::string>>;

// Reads the whole document with CsvReader into owned records (same shape as the
// reference), keeping one arena and one field vector for the whole read the way
// the driver does.
ReferenceResult read_all(std::string_view doc, std::size_t window = CsvReader::kValidationWindow,
                         const Dialect& dialect = {}) {
    ReferenceResult out;
    CsvReader reader(doc, window, dialect);
    CellArena arena;
    tavo::csv::FieldBuffer fields;
    for (;;) {
        fields.clear();
        const ReadStatus status = reader.read_record(fields, arena);
        if (status == ReadStatus::End) break;
        if (status == ReadStatus::Error) {
            out.error = reader.error_text();
            break;
        }
        out.records.emplace_back(fields.begin(), fields.end());
    }
    return out;
}

std::string printable(std::string_view s) {
    std::string t;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            t.push_back(static_cast<char>(c));
        } else {
            static const char digits[] = "0123456789abcdef";
            t += "\\x";
            t.push_back(digits[c >> 4]);
            t.push_back(digits[c & 15]);
        }
    }
    return t;
}

// ---------------------------------------------------------------- dialect

struct DialectCase {
    const char* rule;
    std::string doc;
    Records records;
};

TEST(CsvReaderDialect, EachRule) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::vector<DialectCase> cases = {
        {"empty document", "", {}},
        {"only empty lines", "\n\n\r\n\r\r", {}},
        {"only a byte-order mark", bom, {}},
        {"byte-order mark then empty lines", bom + "\r\n\n", {}},
        {"byte-order mark skipped", bom + "a,b\n", {{"a", "b"}}},
        {"byte-order mark not at the start is text", "\n" + bom + "a", {{bom + "a"}}},
        {"second byte-order mark is text", bom + bom + "a", {{bom + "a"}}},
        {"LF", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
        {"CR", "a,b\rc,d\r", {{"a", "b"}, {"c", "d"}}},
        {"CR LF", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
        {"mixed line ends", "a\rb\r\nc\nd", {{"a"}, {"b"}, {"c"}, {"d"}}},
        {"LF CR is two terminators", "a\n\rb", {{"a"}, {"b"}}},
        {"last record without terminator", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
        {"empty lines between and after records", "\n\na\n\n\r\n\rb\n\n", {{"a"}, {"b"}}},
        {"line of spaces is a record", "a\n  \nb", {{"a"}, {"  "}, {"b"}}},
        {"trailing comma gives an empty last field", "a,\n", {{"a", ""}}},
        {"trailing comma at the end of the document", "a,", {{"a", ""}}},
        {"lone comma", ",\n", {{"", ""}}},
        {"untrimmed fields", " a , b \n", {{" a ", " b "}}},
        {"quoted comma", "\"a,b\",c\n", {{"a,b", "c"}}},
        {"quoted line ends", "\"a\nb\rc\r\nd\",e\nf", {{"a\nb\rc\r\nd", "e"}, {"f"}}},
        {"doubled quote", "\"a\"\"b\",c\n", {{"a\"b", "c"}}},
        {"only a doubled quote", "\"\"\"\"\n", {{"\""}}},
        {"several doubled quotes", "\"\"\"a\"\"\"\"b\"\"\"\n", {{"\"a\"\"b\""}}},
        {"empty quoted field", "\"\",\"\"\n", {{"", ""}}},
        {"text after the closing quote", "\"ab\"cd,e\n", {{"abcd", "e"}}},
        {"space after the closing quote", "\"a\" ,b", {{"a ", "b"}}},
        {"quotes after the closing quote are ordinary", "\"ab\"c\"d\",e", {{"abc\"d\"", "e"}}},
        {"text after a doubled quote and the closing quote", "\"a\"\"b\"c,d", {{"a\"bc", "d"}}},
        {"quote inside an unquoted field", "ab\"c,d\"\n", {{"ab\"c", "d\""}}},
        {"quote after a space is ordinary", " \"a,b\"", {{" \"a", "b\""}}},
        {"quoted field open at the end", "a\n\"bc,d\ne", {{"a"}, {"bc,d\ne"}}},
        {"open field ending in a doubled quote", "\"ab\"\"", {{"ab\""}}},
        {"lone quote", "\"", {{""}}},
        {"closing quote at the end", "x,\"ab\"", {{"x", "ab"}}},
        {"quoted field then CR LF", "\"a\"\r\n\"b\"\r\n", {{"a"}, {"b"}}},
        {"ragged records", "a,b,c\nd\ne,f,g,h\n", {{"a", "b", "c"}, {"d"}, {"e", "f", "g", "h"}}},
        {"multibyte text", "\xC3\xA9,\xE2\x82\xAC,\xF0\x9D\x84\x9E\n", {{"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E"}}},
        {"a quote between a lead byte and its continuation", "\"\xC3\"\xA9,x\n", {{"\xC3\xA9", "x"}}},
    };
    for (const DialectCase& c : cases) {
        const ReferenceResult got = read_all(c.doc);
        EXPECT_EQ(got.error, "") << c.rule;
        EXPECT_EQ(got.records, c.records) << c.rule;
        const ReferenceResult ref = csvtavotest::reference_read(c.doc);
        EXPECT_EQ(ref.records, c.records) << "reference: " << c.rule;
    }
}

TEST(CsvReaderDialect, EndAndErrorAreSticky) {
    CellArena arena;
    tavo::csv::FieldBuffer fields;
    CsvReader ended("a\n");
    EXPECT_EQ(ended.read_record(fields, arena), ReadStatus::Record);
    EXPECT_EQ(ended.read_record(fields, arena), ReadStatus::End);
    EXPECT_EQ(ended.read_record(fields, arena), ReadStatus::End);
    EXPECT_EQ(ended.records_read(), 1u);

    CsvReader failed("\xFF\nb\n");
    EXPECT_EQ(failed.read_record(fields, arena), ReadStatus::Error);
    const std::string text = failed.error_text();
    EXPECT_EQ(failed.read_record(fields, arena), ReadStatus::Error);
    EXPECT_EQ(failed.error_text(), text);
}

TEST(CsvReaderDialect, FieldsAreViewsIntoTheDocumentUnlessCopied) {
    const std::string doc = "ab,\"c,d\",\"e\"\"f\",\"g\"h\n";
    CsvReader reader(doc);
    CellArena arena;
    tavo::csv::FieldBuffer fields;
    fields.push_back("kept");
    ASSERT_EQ(reader.read_record(fields, arena), ReadStatus::Record);
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[0], "kept");  // appends, never clears
    auto inside = [&](std::string_view f) {
        return f.data() >= doc.data() && f.data() + f.size() <= doc.data() + doc.size();
    };
    EXPECT_TRUE(inside(fields[1]));
    EXPECT_TRUE(inside(fields[2]));
    EXPECT_EQ(fields[2], "c,d");
    EXPECT_FALSE(inside(fields[3]));
    EXPECT_EQ(fields[3], "e\"f");
    EXPECT_FALSE(inside(fields[4]));
    EXPECT_EQ(fields[4], "gh");
}

// ---------------------------------------------------------------- error positions

struct ErrorCase {
    const char* what;
    std::string doc;
    std::uint64_t record, line;
    std::size_t field, byte, index;
};

TEST(CsvReaderErrors, PositionsAndText) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::vector<ErrorCase> cases = {
        // LF documents: exact positions.
        {"data row", hex_bytes("61 2C 62 0A 78 2C FF 0A"), 1, 2, 1, 4, 0},
        {"header", hex_bytes("61 2C FF 0A"), 0, 1, 1, 0, 0},
        {"index 2", hex_bytes("61 0A 61 62 FF 63 0A"), 1, 2, 0, 2, 2},
        {"first invalid field wins", "a\n\xFF,\xFE\n", 1, 2, 0, 2, 0},
        {"empty lines belong to the failing record", "a\n\n\n\nx,ab\xFF" "c\n", 1, 2, 1, 2, 2},
        {"byte-order mark counts in bytes", bom + "a\nb\n\xC3\n", 2, 3, 0, 7, 0},
        {"header after a byte-order mark", bom + "\xFF", 0, 1, 0, 0, 0},
        {"line ends inside a quoted field count", "\"a\nb\"\nc\n\xFF", 2, 4, 0, 8, 0},
        {"index is within the unescaped field", "a\n\"x\"\"y\xFF\"", 1, 2, 0, 2, 3},
        {"text after the closing quote", "a\n\"ab\"c\xE2\x82", 1, 2, 0, 2, 3},
        {"inside a quoted field", "a\nok,\"q,\xC3\xA9\xC3\"\n", 1, 2, 1, 2, 4},
        {"multibyte split at the end of the document", "a\nb,\xE2\x82", 1, 2, 1, 2, 0},
        {"multibyte split by a comma", "a\n\xE2\x82,b", 1, 2, 0, 2, 0},
        {"lone continuation byte", "a\nxy\x80", 1, 2, 0, 2, 2},
        {"overlong two-byte form", "a\n\xC0\xAF", 1, 2, 0, 2, 0},
        {"overlong C1", "a\n\xC1\xBF", 1, 2, 0, 2, 0},
        {"overlong three-byte form", "a\n\xE0\x80\xAF", 1, 2, 0, 2, 0},
        {"overlong four-byte form", "a\n\xF0\x80\x80\xAF", 1, 2, 0, 2, 0},
        {"surrogate", "a\nz\xED\xA0\x80", 1, 2, 0, 2, 1},
        {"above U+10FFFF", "a\n\xF4\x90\x80\x80", 1, 2, 0, 2, 0},
        {"F5 lead", "a\n\xF5\x80\x80\x80", 1, 2, 0, 2, 0},
        {"valid before invalid", "a\n\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\xFF", 1, 2, 0, 2, 9},
        // CR and CR LF documents: a CR LF pair is consumed with its record and
        // counts as one line break; a bare CR counts as one.
        {"CR line ends", "a\rb\r\xFF", 2, 3, 0, 4, 0},
        {"CR LF line ends", "a\r\nb\r\n\xFF", 2, 3, 0, 6, 0},
        {"CR LF empty lines", "a\r\n\r\n\r\nx,\xFF", 1, 2, 1, 3, 0},
        {"mixed line ends", "a\r\n\r\nx\r\xFF", 2, 4, 0, 7, 0},
        {"CR inside a quoted field", "\"a\rb\"\r\n\xFF", 1, 3, 0, 7, 0},
    };
    for (const ErrorCase& c : cases) {
        const std::string expected = "CSV parse error: record " + std::to_string(c.record) +
                                     " (line " + std::to_string(c.line) + ", field: " +
                                     std::to_string(c.field) + ", byte: " + std::to_string(c.byte) +
                                     "): invalid utf-8: invalid UTF-8 in field " +
                                     std::to_string(c.field) + " near byte index " +
                                     std::to_string(c.index);
        EXPECT_EQ(read_all(c.doc).error, expected) << c.what;
        EXPECT_EQ(csvtavotest::reference_read(c.doc).error, expected) << "reference: " << c.what;
    }
}

TEST(CsvReaderErrors, ExactTextOfTheDataRowExample) {
    EXPECT_EQ(read_all(hex_bytes("61 2C 62 0A 78 2C FF 0A")).error,
              "CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: "
              "invalid UTF-8 in field 1 near byte index 0");
}

TEST(CsvReaderErrors, FarBeyondTheValidationWindow) {
    // 300,000 valid records with multibyte text, then one invalid byte: the
    // look-ahead crosses many windows before it meets it.
    std::string doc = "name,value\n";
    for (int i = 0; i < 300000; ++i) doc += "\xC3\xA9t\xC3\xA9,12345\n";
    const std::size_t byte = doc.size();
    doc += "ok,1\xFF\n";
    const std::string expected = tavo::csv::invalid_utf8_text(300001, 300002, 1, byte, 1);
    EXPECT_EQ(read_all(doc).error, expected);
    EXPECT_EQ(read_all(doc, 7).error, expected);
}

TEST(CsvReaderErrors, ValidRecordAfterARawInvalidOneKeepsValidating) {
    // The first data record is invalid only as raw bytes (a quote splits C3 A9);
    // the look-ahead must resume after it and still catch the later fault.
    const std::string doc = "a\n\"\xC3\"\xA9\nok\nx\xE2\x28\n";
    for (std::size_t window : {std::size_t{1}, std::size_t{2}, std::size_t{4}, CsvReader::kValidationWindow}) {
        const ReferenceResult got = read_all(doc, window);
        EXPECT_EQ(got.records, (Records{{"a"}, {"\xC3\xA9"}, {"ok"}})) << window;
        EXPECT_EQ(got.error, tavo::csv::invalid_utf8_text(3, 4, 0, 10, 1)) << window;
    }
}

// ---------------------------------------------------------------- UTF-8

TEST(Utf8, ValidPrefixTable) {
    struct Case {
        const char* hex;
        std::size_t prefix;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"61 62 63", 3},
        {"C2 80", 2},             // U+0080
        {"DF BF", 2},             // U+07FF
        {"E0 A0 80", 3},          // U+0800
        {"ED 9F BF", 3},          // U+D7FF
        {"EE 80 80", 3},          // U+E000
        {"EF BF BF", 3},          // U+FFFF
        {"F0 90 80 80", 4},       // U+10000
        {"F4 8F BF BF", 4},       // U+10FFFF
        {"C0 80", 0},
        {"C1 BF", 0},
        {"E0 9F BF", 0},
        {"ED A0 80", 0},
        {"ED BF BF", 0},
        {"F0 8F BF BF", 0},
        {"F4 90 80 80", 0},
        {"F5 80 80 80", 0},
        {"FF", 0},
        {"80", 0},
        {"61 C3", 1},
        {"61 E2 82", 1},
        {"61 F0 9D 84", 1},
        {"C3 41", 0},
        {"E2 41 AC", 0},
        {"F0 9D 41 9E", 0},
        {"61 62 FF 63", 2},
    };
    for (const Case& c : cases) {
        const std::string bytes = hex_bytes(c.hex);
        EXPECT_EQ(tavo::utf8::valid_prefix_scalar(bytes.data(), bytes.size()), c.prefix) << c.hex;
        EXPECT_EQ(tavo::utf8::valid_prefix(bytes.data(), bytes.size()), c.prefix) << c.hex;
        // The same after a long ASCII run, so the wide path meets it mid-block
        // and across the seams of its 32- and 128-byte steps.
        for (std::size_t pad : {15u, 16u, 63u, 64u, 100u, 126u, 127u, 128u, 255u, 300u}) {
            const std::string padded = std::string(pad, 'x') + bytes;
            EXPECT_EQ(tavo::utf8::valid_prefix(padded.data(), padded.size()), pad + c.prefix)
                << c.hex << " after " << pad;
            // ASCII after it cannot complete a cut sequence.
            const std::string framed = padded + std::string(pad, 'y');
            EXPECT_EQ(tavo::utf8::valid_prefix(framed.data(), framed.size()),
                      c.prefix == bytes.size() ? framed.size() : pad + c.prefix)
                << c.hex << " framed by " << pad;
            if (__builtin_cpu_supports("avx2")) {
                EXPECT_EQ(tavo::utf8::is_valid_avx2(padded.data(), padded.size()), c.prefix == bytes.size())
                    << c.hex << " after " << pad;
                EXPECT_EQ(tavo::utf8::is_valid_avx2(framed.data(), framed.size()), c.prefix == bytes.size())
                    << c.hex << " framed by " << pad;
            }
        }
    }
}

TEST(Utf8, FastPathAgreesWithScalarOnGeneratedInput) {
    const std::vector<std::string> pieces = {
        "a", "bcdefghijklmnop", std::string(40, 'q'), "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E",
        "\xED\x9F\xBF", "\x80", "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF", "\xFF",
        "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF", "\xF5\x80\x80\x80", "\xC1\xBF", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF",
    };
    std::mt19937 rng(12345);
    for (int round = 0; round < 60000; ++round) {
        std::string s;
        const int count = static_cast<int>(rng() % 40);
        const bool clean = rng() % 2 == 0;
        for (int k = 0; k < count; ++k) {
            std::size_t which = rng() % pieces.size();
            if (clean && which >= 6) which %= 6;
            s += pieces[which];
        }
        const std::size_t scalar = tavo::utf8::valid_prefix_scalar(s.data(), s.size());
        ASSERT_EQ(tavo::utf8::valid_prefix(s.data(), s.size()), scalar) << printable(s);
        if (__builtin_cpu_supports("avx2")) {
            ASSERT_EQ(tavo::utf8::is_valid_avx2(s.data(), s.size()), scalar == s.size()) << printable(s);
        }
    }
}

// ---------------------------------------------------------------- arena

TEST(CellArena, ViewsSurviveGrowthAndResetReusesBlocks) {
    CellArena arena;
    std::vector<std::string_view> views;
    std::vector<std::string> expected;
    for (int i = 0; i < 5000; ++i) {
        std::string text = "cell-" + std::to_string(i);
        if (i % 997 == 0) text += std::string(100000, 'x');  // bigger than a block
        arena.begin();
        arena.append(text.data(), 3);
        arena.append(text.data() + 3, text.size() - 3);
        views.push_back(arena.finish());
        expected.push_back(text);
    }
    for (std::size_t i = 0; i < views.size(); ++i) ASSERT_EQ(views[i], expected[i]) << i;

    const std::size_t capacity = arena.capacity();
    arena.reset();
    views.clear();
    for (int i = 0; i < 5000; ++i) {
        const std::string& text = expected[static_cast<std::size_t>(i)];
        arena.begin();
        arena.append(text.data(), text.size());
        views.push_back(arena.finish());
    }
    EXPECT_EQ(arena.capacity(), capacity);
    for (std::size_t i = 0; i < views.size(); ++i) ASSERT_EQ(views[i], expected[i]) << i;
}

// The bytes around every cell may be read (vector loads around numbers), a
// cell ending right at its block's end or starting right at its start
// included; under AddressSanitizer a read outside the blocks fails, under
// valgrind a read of bytes never written.
TEST(CellArena, CellsHaveReadableMarginsAtTheBlockEdges) {
    for (const tavo::memory::ScratchPages pages : {tavo::memory::ScratchPages::Small, tavo::memory::ScratchPages::Huge}) {
        CellArena arena(pages);
        std::mt19937 rng(11);
        std::uint64_t sum = 0;
        std::size_t cells = 0;
        for (std::size_t length : {std::size_t{1024}, std::size_t{4096}, std::size_t{1}, std::size_t{0}}) {
            // 64 cells of 1 KiB fill a first block exactly, then cells of
            // other sizes move to new blocks at every offset.
            for (int i = 0; i < 300; ++i) {
                const std::size_t n = length == 1024 ? 1024 : length + rng() % 700;
                const std::string text(n, static_cast<char>('0' + i % 10));
                arena.begin();
                arena.append(text.data(), text.size());
                const std::string_view cell = arena.finish();
                ASSERT_EQ(cell, text);
                const char* from = cell.data() - CellArena::kReadableBefore;
                const char* to = cell.data() + cell.size() + CellArena::kReadableAfter;
                for (const char* p = from; p != to; ++p) sum += static_cast<unsigned char>(*p);
                ++cells;
            }
        }
        EXPECT_GT(sum, 0u);
        EXPECT_EQ(cells, 1200u);
    }
}

// ---------------------------------------------------------------- differential

// Documents made of the pieces that matter to the dialect, so that quotes,
// doubled quotes, commas and line ends fall on every position relative to the
// 16-, 32- and 64-byte blocks; a share of them carry invalid UTF-8.
std::string generate_document(std::mt19937& rng) {
    static const std::vector<std::string> structure = {
        ",", ",", ",", "\"", "\"", "\"\"", "\n", "\n", "\r", "\r\n", "\r\n",
    };
    static const std::vector<std::string> text = {
        "a", "b", "x", " ", "12", "true", "-3.5e7", "hello world", std::string(37, 'w'),
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E",
    };
    static const std::vector<std::string> bad = {
        "\xFF", "\x80", "\xC3", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
    };
    std::string doc;
    if (rng() % 8 == 0) doc += "\xEF\xBB\xBF";
    const int pieces = static_cast<int>(rng() % 120);
    const bool with_bad = rng() % 3 == 0;
    for (int k = 0; k < pieces; ++k) {
        const unsigned r = rng() % 100;
        if (with_bad && r < 2) {
            doc += bad[rng() % bad.size()];
        } else if (r < 45) {
            doc += structure[rng() % structure.size()];
        } else {
            doc += text[rng() % text.size()];
        }
    }
    return doc;
}

// The instruction sets of the kernels that the processor has, narrowest first.
std::vector<tavo::Simd> supported_simd() {
    std::vector<tavo::Simd> levels;
    for (const tavo::Simd level : {tavo::Simd::Sse2, tavo::Simd::Ssse3, tavo::Simd::Avx2}) {
        if (level <= tavo::simd_supported()) levels.push_back(level);
    }
    return levels;
}

// Runs the body once with each instruction set the processor has (the SSE2
// baseline among them).
template <class Body>
void with_each_scan(Body body) {
    for (const tavo::Simd level : supported_simd()) {
        ASSERT_EQ(tavo::use_simd_level(level), level);
        body(level);
    }
    tavo::use_simd_level(tavo::simd_supported());
}

TEST(CsvReaderDifferential, MatchesReferenceOnGeneratedDocuments) {
    with_each_scan([](tavo::Simd simd) {
        std::mt19937 rng(20240601);
        for (int round = 0; round < 20000; ++round) {
            const std::string doc = generate_document(rng);
            const ReferenceResult ref = csvtavotest::reference_read(doc);
            const std::size_t window = round % 3 == 0 ? CsvReader::kValidationWindow : 1 + rng() % 9;
            const ReferenceResult got = read_all(doc, window);
            ASSERT_EQ(got.records, ref.records) << tavo::simd_name(simd) << ": " << printable(doc);
            ASSERT_EQ(got.error, ref.error) << tavo::simd_name(simd) << ": " << printable(doc);
        }
    });
}

// Documents of records that mostly have the header's width, as real tables
// do, so that the readers' paths for runs of such records are taken: fields
// plain, empty, quoted (short or spanning blocks, with commas and line breaks
// inside, with doubled quotes, with text after the closing quote), runs of
// records that all need the general path, every kind of line end, empty lines,
// now and then a record of another width or with invalid UTF-8. Tables of
// `width` columns; unless `quotes_everywhere`, three records in four hold
// plain and empty fields only (whole blocks without a quote, as in most wide
// tables).
std::string generate_table_of(std::mt19937& rng, std::size_t width, bool quotes_everywhere) {
    static const std::vector<std::string> plain = {
        "1", "-42", "3.25", "true", "x", "hello world", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC" "5",
        "a\"b", std::string(50, 'p'), std::string(70, 'q'),
    };
    static const std::vector<std::string> quoted = {
        "\"a,b\"", "\"line\nbreak\"", "\"cr\r\nlf\"", "\"\"", std::string("\"").append(90, 'z').append(",\""),
        "\"\xF0\x9D\x84\x9E\"",
    };
    static const std::vector<std::string> hard = {
        "\"say \"\"hi\"\"\"", "\"open\"tail", "\"\"\"\"", std::string("\"").append(100, 'h').append("\"\"x\""),
    };
    static const std::vector<std::string> ends = {"\n", "\n", "\r\n", "\r\n", "\r"};
    const std::string end = ends[rng() % ends.size()];
    std::string doc;
    if (rng() % 8 == 0) doc += "\xEF\xBB\xBF";
    for (std::size_t c = 0; c < width; ++c) {
        if (c) doc += ',';
        doc += 'h';
        doc += std::to_string(c);
    }
    doc += end;
    const int records = static_cast<int>(rng() % 80);
    int hard_run = 0;
    for (int r = 0; r < records; ++r) {
        if (hard_run == 0 && rng() % 20 == 0) hard_run = 10 + static_cast<int>(rng() % 10);
        const unsigned shape = rng() % 40;
        std::size_t fields = width;
        if (shape == 0) fields = width + 1 + rng() % 2;
        if (shape == 1 && width > 1) fields = width - 1;
        const bool plain_only = !quotes_everywhere && hard_run == 0 && rng() % 4 != 0;
        // Invalid UTF-8 at the start of a record as well as at its end: then
        // the record may still end with a quoted field and its line end.
        if (rng() % 300 == 0) doc += "\xC3";
        for (std::size_t c = 0; c < fields; ++c) {
            if (c) doc += ',';
            const unsigned kind = plain_only ? (rng() % 8 == 0 ? 0 : 27 + rng() % 73) : rng() % 100;
            if (hard_run > 0 && c == 0) {
                doc += hard[rng() % hard.size()];
            } else if (kind < 10) {
                // empty
            } else if (kind < 25) {
                doc += quoted[rng() % quoted.size()];
            } else if (kind < 27) {
                doc += hard[rng() % hard.size()];
            } else {
                doc += plain[rng() % plain.size()];
            }
        }
        if (rng() % 150 == 0) doc += "\xC3";
        if (hard_run > 0) --hard_run;
        doc += rng() % 10 == 0 ? ends[rng() % ends.size()] : end;
        if (rng() % 30 == 0) doc += end;
    }
    if (rng() % 2 == 0 && !doc.empty()) doc.pop_back();  // no final line end
    return doc;
}

std::string generate_table(std::mt19937& rng) { return generate_table_of(rng, 1 + rng() % 6, true); }

// Up to 16 columns, three records in four of plain and empty fields only: runs
// of whole blocks without a quote, through which the reader stores many records
// of a few columns at a time.
std::string generate_plain_table(std::mt19937& rng) { return generate_table_of(rng, 1 + rng() % 16, false); }

// A quoted field whose doubled quotes move through every offset around a
// block seam, among plain records, so that the reader's loop for runs of
// ordinary records meets pairs of quotes that straddle two blocks (the second
// quote of the pair is then a quote before the cursor in the next block).
std::string generate_seam_table(std::mt19937& rng) {
    std::string doc = "a,b\n";
    const std::size_t before = rng() % 20;
    for (std::size_t r = 0; r < before; ++r) doc += "1,2\n";
    doc += std::string(rng() % 70, 'p');
    doc += ",\"" + std::string(rng() % 70, 'q') + "\"\"" + std::string(rng() % 3, 'r') + "\"\"s\"\n";
    for (std::size_t r = 0; r < 40; ++r) doc += "3,4\n";
    return doc;
}

// More than 16 columns: the reader's path for wide tables.
std::string generate_wide_table(std::mt19937& rng) { return generate_table_of(rng, 17 + rng() % 40, false); }

// Up to 70 columns of empty and one-byte fields, so that a block holds from
// none to 64 delimiters of one record or of several, and records of one field
// fewer or more than the header, empty lines and every line end fall at every
// offset of a block; now and then a short quoted field.
std::string generate_dense_table(std::mt19937& rng) {
    static const std::vector<std::string> ends = {"\n", "\r\n", "\r"};
    const std::size_t width = 1 + rng() % 70;
    const std::string end = ends[rng() % ends.size()];
    std::string doc = std::string(1 + rng() % 64, 'h');
    for (std::size_t c = 1; c < width; ++c) doc += ",h";
    doc += end;
    const bool quotes = rng() % 4 == 0;
    for (int r = 0; r < 30; ++r) {
        std::size_t fields = width;
        const unsigned shape = rng() % 8;
        if (shape == 0) fields = width + 1;
        if (shape == 1 && width > 1) fields = width - 1;
        for (std::size_t c = 0; c < fields; ++c) {
            if (c) doc += ',';
            const unsigned kind = rng() % 16;
            if (kind < 8) {
                // empty
            } else if (quotes && kind == 8) {
                doc += "\"a,b\"";
            } else {
                doc += static_cast<char>('0' + kind);
            }
        }
        doc += rng() % 8 == 0 ? ends[rng() % ends.size()] : end;
        if (rng() % 20 == 0) doc += end;
    }
    return doc;
}

// Thousands of short quoted fields with doubled quotes: more unescaped text
// than one of the arena's blocks holds, so that cells are moved to the next
// block part-built, and short pieces near the document's end.
std::string generate_escaped_table(std::mt19937& rng) {
    const std::size_t width = 1 + rng() % 4;
    std::string doc = "h";
    for (std::size_t c = 1; c < width; ++c) doc += ",h";
    doc += '\n';
    const int records = 2000 + static_cast<int>(rng() % 2000);
    for (int r = 0; r < records; ++r) {
        for (std::size_t c = 0; c < width; ++c) {
            if (c) doc += ',';
            if (rng() % 3 == 0) {
                doc += std::to_string(rng() % 1000);
                continue;
            }
            doc += '"';
            for (unsigned k = 1 + rng() % 4; k != 0; --k) {
                doc += std::string(rng() % 20, static_cast<char>('a' + rng() % 26));
                doc += "\"\"";
            }
            doc += std::string(rng() % 3, 'z');
            doc += '"';
        }
        doc += '\n';
    }
    if (rng() % 2 == 0) doc.pop_back();
    return doc;
}

// read_rows and read_columns, as the driver uses them: the header by
// read_record, then batches of rows normalised to the header's width, row-major
// into a FieldBuffer or column-major into strided storage. Slots outside the
// batch are pre-filled with a marker, so a stray store shows.
// In another dialect, the generated document is translated into it first.
void check_normalised_batches(bool columns, std::string (*generate)(std::mt19937&) = generate_document,
                              std::size_t max_batch = 7, int rounds = 20000, const Dialect& dialect = {}) {
    std::mt19937 rng(columns ? 1234 : 99);
    const std::string_view marker = "\x01untouched";
    for (int round = 0; round < rounds; ++round) {
        const std::string doc = csvtavotest::translate(generate(rng), dialect);
        const ReferenceResult ref = csvtavotest::reference_read(doc, dialect);
        // Tiny validation windows stress its seams; tables are also read with
        // the default one, under which records are mostly known valid already.
        const bool default_window = generate != generate_document && round % 2 == 0;
        // The document ends where its allocation does, so a read past it shows
        // under the address sanitizer.
        const std::unique_ptr<char[]> exact(new char[doc.size()]);
        std::memcpy(exact.get(), doc.data(), doc.size());
        CsvReader reader(std::string_view(exact.get(), doc.size()),
                         default_window ? CsvReader::kValidationWindow : 1 + rng() % 9, dialect);
        CellArena arena;
        tavo::csv::FieldBuffer header;
        const ReadStatus first = reader.read_record(header, arena);
        if (first != ReadStatus::Record) {
            ASSERT_EQ(first == ReadStatus::Error, !ref.error.empty()) << printable(doc);
            ASSERT_TRUE(ref.records.empty()) << printable(doc);
            continue;
        }
        const std::size_t width = header.size();
        Records rows;
        std::string error;
        tavo::csv::FieldBuffer cells;
        std::vector<std::string_view> storage;
        for (;;) {
            std::size_t delivered = 0;
            const std::size_t batch = 1 + rng() % max_batch;
            ReadStatus status;
            if (columns) {
                // The batch lands at an offset inside columns of `stride` slots.
                const std::size_t offset = rng() % 3;
                const std::size_t stride = offset + batch + rng() % 3;
                storage.assign(width * stride, marker);
                status = reader.read_columns(storage.data() + offset, stride, width, arena, batch, delivered);
                if (status != ReadStatus::Error) {
                    for (std::size_t c = 0; c < width; ++c) {
                        for (std::size_t k = 0; k < stride; ++k) {
                            if (k >= offset && k < offset + delivered) continue;
                            ASSERT_EQ(storage[c * stride + k], marker) << printable(doc);
                        }
                    }
                    for (std::size_t r = 0; r < delivered; ++r) {
                        std::vector<std::string> row;
                        for (std::size_t c = 0; c < width; ++c) {
                            row.emplace_back(storage[c * stride + offset + r]);
                        }
                        rows.push_back(row);
                    }
                }
            } else {
                cells.clear();
                status = reader.read_rows(cells, arena, width, batch, delivered);
                if (status != ReadStatus::Error) {
                    ASSERT_EQ(cells.size(), delivered * width) << printable(doc);
                    for (std::size_t r = 0; r < delivered; ++r) {
                        rows.emplace_back(cells.begin() + r * width, cells.begin() + (r + 1) * width);
                    }
                }
            }
            if (status == ReadStatus::Record) {
                ASSERT_EQ(delivered, batch) << printable(doc);
                continue;
            }
            if (status == ReadStatus::Error) error = reader.error_text();
            break;
        }
        Records expected;
        for (std::size_t r = 1; r < ref.records.size(); ++r) {
            std::vector<std::string> row = ref.records[r];
            row.resize(width);
            expected.push_back(row);
        }
        ASSERT_EQ(error, ref.error) << printable(doc);
        if (error.empty()) {
            ASSERT_EQ(rows, expected) << printable(doc);
        }
    }
}

TEST(CsvReaderDifferential, ReadRowsNormalisesInBatches) { check_normalised_batches(false); }

TEST(CsvReaderDifferential, ReadColumnsNormalisesInBatches) {
    with_each_scan([](tavo::Simd) { check_normalised_batches(true); });
}

TEST(CsvReaderDifferential, ReadColumnsOnTables) {
    with_each_scan([](tavo::Simd) { check_normalised_batches(true, generate_table, 100, 5000); });
}

TEST(CsvReaderDifferential, ReadColumnsOnPlainTables) {
    with_each_scan([](tavo::Simd) { check_normalised_batches(true, generate_plain_table, 100, 5000); });
}

TEST(CsvReaderDifferential, ReadColumnsOnDoubledQuotesAtBlockSeams) {
    with_each_scan([](tavo::Simd) { check_normalised_batches(true, generate_seam_table, 100, 4000); });
}

TEST(CsvReaderDifferential, ReadColumnsOnWideTables) {
    with_each_scan([](tavo::Simd) { check_normalised_batches(true, generate_wide_table, 100, 2000); });
}

TEST(CsvReaderDifferential, ReadColumnsOnEscapedTables) {
    with_each_scan([](tavo::Simd) { check_normalised_batches(true, generate_escaped_table, 100, 30); });
}

TEST(CsvReaderDifferential, ReadColumnsOnDenseTables) {
    with_each_scan([](tavo::Simd) { check_normalised_batches(true, generate_dense_table, 40, 3000); });
}

TEST(CsvReaderDifferential, StructureAtEveryBlockOffset) {
    with_each_scan([](tavo::Simd simd) {
        // Each pattern is shifted through two 64-byte blocks, so its quotes and line
        // ends land on every offset of a 16-, 32- and 64-byte block and on the seam.
        const std::vector<std::string> patterns = {
            "\"a\"\"b\",c\r\nd",   "\"x,y\nz\"tail,\"\"\n", "\r\n\r\n\"q\"", "a\"b,\"c\"\"\"d\r",
            "\"\xC3\"\xA9,\xFF\n", "\"open \"\" field",     ",,,\n\n,",      "\"\"\"\"\r\r\n",
        };
        for (const std::string& pattern : patterns) {
            for (std::size_t shift = 0; shift < 130; ++shift) {
                for (const std::string& filler : {std::string("x"), std::string(","), std::string("\"")}) {
                    std::string doc;
                    for (std::size_t k = 0; k < shift; ++k) doc += filler;
                    doc += pattern;
                    const std::string tail = std::string(shift % 7, 'y') + pattern;
                    for (const std::string& d : {doc, doc + tail}) {
                        const ReferenceResult ref = csvtavotest::reference_read(d);
                        const ReferenceResult got = read_all(d, 1 + shift % 5);
                        ASSERT_EQ(got.records, ref.records) << tavo::simd_name(simd) << ": " << printable(d);
                        ASSERT_EQ(got.error, ref.error) << tavo::simd_name(simd) << ": " << printable(d);
                    }
                }
            }
        }
    });
}

// ---------------------------------------------------------------- other dialects

TEST(CsvDialect, Valid) {
    struct Case {
        Dialect dialect;
        bool valid;
    };
    const std::vector<Case> cases = {
        {Dialect{}, true},
        {Dialect{'\t', '"'}, true},
        {Dialect{';', '\''}, true},
        {Dialect{'|', std::nullopt}, true},
        {Dialect{'"', std::nullopt}, true},  // without quoting, the double quote may separate
        {Dialect{'\n', '"'}, false},
        {Dialect{'\r', std::nullopt}, false},
        {Dialect{',', '\n'}, false},
        {Dialect{',', ','}, false},
        {Dialect{'\0', '"'}, false},
        {Dialect{'\xE9', '"'}, false},
        {Dialect{',', '\x80'}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.dialect.valid(), c.valid) << printable(std::string(1, c.dialect.separator));
    }
    EXPECT_TRUE(Dialect{}.is_default());
    EXPECT_FALSE((Dialect{',', std::nullopt}.is_default()));
}

// Dialects other than the default: the common separators and quotes (whose
// structural bytes have distinct low nibbles, so the shuffle classifiers
// apply), none of them quoting, and separators or quotes that share a low
// nibble with CR or LF (':' and '*' with LF, '-' with CR), which the
// classifiers compare byte by byte.
const std::vector<Dialect>& other_dialects() {
    static const std::vector<Dialect> dialects = {
        {'\t', '"'},         {';', '"'},          {'|', '\''}, {',', '\''}, {'\t', std::nullopt},
        {';', std::nullopt}, {',', std::nullopt}, {':', '"'},  {'\t', '*'}, {'-', std::nullopt},
    };
    return dialects;
}

std::string dialect_name(const Dialect& d) {
    return printable(std::string(1, d.separator)) + (d.quote ? " " + printable(std::string(1, *d.quote)) : " none");
}

TEST(CsvReaderDialect, OtherBytesRuleByRule) {
    const Dialect tab_dq{'\t', '"'};
    const Dialect semi_sq{';', '\''};
    const Dialect pipe_none{'|', std::nullopt};
    struct Case {
        const char* rule;
        Dialect dialect;
        std::string doc;
        Records records;
    };
    const std::vector<Case> cases = {
        {"tab separates, commas are text", tab_dq, "a,b\tc\n", {{"a,b", "c"}}},
        {"separator inside quotes", tab_dq, "\"a\tb\"\tc\r\n", {{"a\tb", "c"}}},
        {"single quotes, doubled", semi_sq, "'it''s';'x;y'\n", {{"it's", "x;y"}}},
        {"double quotes are text under single quoting", semi_sq, "\"a;b\"\n", {{"\"a", "b\""}}},
        {"text after the closing quote", semi_sq, "'ab'cd;e", {{"abcd", "e"}}},
        {"quote inside an unquoted field", semi_sq, "ab'c;d'\n", {{"ab'c", "d'"}}},
        {"open quoted field at the end", semi_sq, "a\n'b;c\nd", {{"a"}, {"b;c\nd"}}},
        {"no quoting: quotes are text", pipe_none, "\"a|b\"|'c'\n", {{"\"a", "b\"", "'c'"}}},
        {"no quoting: a line end always ends the record", pipe_none, "\"a\nb\"\n", {{"\"a"}, {"b\""}}},
        {"no quoting: empty fields and lines", pipe_none, "||\n\n|x\r\n", {{"", "", ""}, {"", "x"}}},
    };
    for (const Case& c : cases) {
        for (const tavo::Simd level : supported_simd()) {
            tavo::use_simd_level(level);
            const ReferenceResult got = read_all(c.doc, CsvReader::kValidationWindow, c.dialect);
            EXPECT_EQ(got.error, "") << c.rule;
            EXPECT_EQ(got.records, c.records) << c.rule << " " << tavo::simd_name(level);
        }
        tavo::use_simd_level(tavo::simd_supported());
        EXPECT_EQ(csvtavotest::reference_read(c.doc, c.dialect).records, c.records) << "reference: " << c.rule;
    }
}

// The kernels of each instruction set the processor has, in every dialect.
class CsvReaderEachSimd : public ::testing::TestWithParam<tavo::Simd> {
protected:
    void SetUp() override { ASSERT_EQ(tavo::use_simd_level(GetParam()), GetParam()); }
    void TearDown() override { tavo::use_simd_level(tavo::simd_supported()); }
};

INSTANTIATE_TEST_SUITE_P(Kernels, CsvReaderEachSimd, ::testing::ValuesIn(supported_simd()),
                         [](const ::testing::TestParamInfo<tavo::Simd>& info) {
                             return std::string(tavo::simd_name(info.param));
                         });

// A document and its translation into a quoting dialect read to the same
// records (translated) and the same error; without quoting, the reader
// agrees with the reference, whose quote-free reading a document without
// quotes checks against the comma dialect's.
TEST_P(CsvReaderEachSimd, TranslatedDocumentsReadAlike) {
    std::mt19937 rng(77);
    for (int round = 0; round < tavotest::rounds(4000); ++round) {
        const std::string comma = round % 2 == 0 ? generate_document(rng) : generate_table(rng);
        const ReferenceResult expected = csvtavotest::reference_read(comma);
        const std::size_t window = round % 3 == 0 ? CsvReader::kValidationWindow : 1 + rng() % 9;
        for (const Dialect& d : other_dialects()) {
            const std::string doc = csvtavotest::translate(comma, d);
            const ReferenceResult got = read_all(doc, window, d);
            if (d.quote) {
                ASSERT_EQ(got.records, csvtavotest::translate(expected.records, d))
                    << dialect_name(d) << ": " << printable(doc);
                ASSERT_EQ(got.error, expected.error) << dialect_name(d) << ": " << printable(doc);
            } else {
                const ReferenceResult ref = csvtavotest::reference_read(doc, d);
                ASSERT_EQ(got.records, ref.records) << dialect_name(d) << ": " << printable(doc);
                ASSERT_EQ(got.error, ref.error) << dialect_name(d) << ": " << printable(doc);
                std::string unquoted = comma;
                for (char& c : unquoted) c = c == '"' ? 'Q' : c;
                const ReferenceResult plain = csvtavotest::reference_read(unquoted);
                ASSERT_EQ(csvtavotest::reference_read(csvtavotest::translate(unquoted, d), d).records,
                          csvtavotest::translate(plain.records, d))
                    << dialect_name(d) << ": " << printable(unquoted);
            }
        }
    }
}

TEST_P(CsvReaderEachSimd, BatchesInEveryDialect) {
    for (const Dialect& d : other_dialects()) {
        SCOPED_TRACE(dialect_name(d));
        check_normalised_batches(false, generate_document, 7, tavotest::rounds(1000), d);
        check_normalised_batches(true, generate_document, 7, tavotest::rounds(1000), d);
        check_normalised_batches(true, generate_table, 100, tavotest::rounds(500), d);
        check_normalised_batches(true, generate_plain_table, 100, tavotest::rounds(500), d);
        check_normalised_batches(true, generate_seam_table, 100, tavotest::rounds(300), d);
        check_normalised_batches(true, generate_wide_table, 100, tavotest::rounds(200), d);
        check_normalised_batches(true, generate_escaped_table, 100, tavotest::rounds(5), d);
        check_normalised_batches(true, generate_dense_table, 40, tavotest::rounds(300), d);
    }
}

// The patterns of StructureAtEveryBlockOffset, translated, through every
// offset of two blocks.
TEST_P(CsvReaderEachSimd, StructureAtEveryBlockOffsetInEveryDialect) {
    const std::vector<std::string> patterns = {
        "\"a\"\"b\",c\r\nd", "\"x,y\nz\"tail,\"\"\n", "a\"b,\"c\"\"\"d\r", "\"\xC3\"\xA9,\xFF\n", ",,,\n\n,",
    };
    for (const Dialect& d : other_dialects()) {
        for (const std::string& pattern : patterns) {
            for (std::size_t shift = 0; shift < 130; ++shift) {
                for (const char* filler : {"x", ",", "\""}) {
                    std::string comma;
                    for (std::size_t k = 0; k < shift; ++k) comma += filler;
                    comma += pattern + std::string(shift % 7, 'y') + pattern;
                    const std::string doc = csvtavotest::translate(comma, d);
                    const ReferenceResult ref = csvtavotest::reference_read(doc, d);
                    const ReferenceResult got = read_all(doc, 1 + shift % 5, d);
                    ASSERT_EQ(got.records, ref.records) << dialect_name(d) << ": " << printable(doc);
                    ASSERT_EQ(got.error, ref.error) << dialect_name(d) << ": " << printable(doc);
                }
            }
        }
    }
}

}  // namespace
