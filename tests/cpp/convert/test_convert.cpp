// The conversion driver: file layout, chunking, sampling, row normalisation,
// stage prefixes and exact bytes; and the streaming driver against a plain
// all-in-memory one on generated documents.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cpp/csv/csv_reference.hpp"
#include "src/text/cell_column.hpp"
#include "src/convert/column_builder.hpp"
#include "src/convert/convert.hpp"
#include "src/text/infer.hpp"
#include "tests/cpp/support/hex.hpp"
#include "tests/cpp/support/tavo_validator.hpp"
#include "tavo/writer/tavo_writer.hpp"

namespace {

using tavo::convert::convert_csv_to_tavo;
using tavotest::hex_bytes;

// Larger than the row count of the small documents below, so with the defaults they fall into a
// single slice.
constexpr std::uint64_t kChunk = 10000;
// Covers the small documents whole: unless a case passes its own sample, each of their rows takes
// part in choosing the column types.
constexpr std::uint64_t kSample = 1000;

// Copies with an explicit length, because the file contains zero bytes that would cut a C string
// short. The copy owns its bytes and so outlives the buffer it came from.
std::string bytes_of(const tavo::ByteBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

// The file, or the message prefixed with "error: " so that the two never compare equal.
std::string run(std::string_view doc, std::uint64_t chunk = kChunk, std::uint64_t sample = kSample) {
    tavo::convert::ConversionResult result = convert_csv_to_tavo(doc, chunk, sample);
    if (!result) return "error: " + result.error();
    return bytes_of(*result);
}

// The bare message, without the prefix that run adds. An unexpected success comes back as "(no
// error)", so the caller's comparison fails with readable text and error() is never asked of a
// result that holds a file.
std::string message_of(std::string_view doc, std::uint64_t chunk = kChunk, std::uint64_t sample = kSample) {
    tavo::convert::ConversionResult result = convert_csv_to_tavo(doc, chunk, sample);
    if (result) return "(no error)";
    return result.error();
}

// Converts, then reads the file back through the validator, so a caller can check columns, slices
// and invalid cells without spelling out bytes. A failure is recorded with EXPECT, since ASSERT
// cannot be used in a function that returns a value. The caller then goes on with an empty
// summary, so its own checks may fail as well.
tavotest::TableSummary summary_of(std::string_view doc, std::uint64_t chunk = kChunk,
                                  std::uint64_t sample = kSample) {
    tavo::convert::ConversionResult result = convert_csv_to_tavo(doc, chunk, sample);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    if (!result) return {};
    const std::string file = bytes_of(*result);
    auto summary = tavotest::validate_tavo(file);
    EXPECT_TRUE(summary.has_value()) << (summary ? "" : summary.error().to_string());
    if (!summary) return {};
    return *summary;
}

// A header and that many rows, numbered from 1: two rows give "n,label", "1,r1", "2,r2". The first
// column holds integers and the second text, from the first row to the last, so a sample of any
// size leaves no cell invalid. Zero rows leave the header alone.
std::string numbered_rows(int rows, const std::string& eol = "\n") {
    std::string doc = "n,label" + eol;
    for (int i = 1; i <= rows; ++i) doc += std::to_string(i) + ",r" + std::to_string(i) + eol;
    return doc;
}

// ---------------------------------------------------------------- exact bytes

const char* const kOneIntFile =
    "91 4C 01 01 00 91 4C 02 01 00 00 00 0C 00 00 00 54 61 62 6C 65 43 6F 6C 75 6D 6E 73 02 01 01 00"
    " 00 00 00 01 00 00 00 02 00 00 00 04 00 00 00 4E 61 6D 65 0A 00 08 00 00 00 44 61 74 61 54 79 70"
    " 65 0C 00 01 01 00 00 00 61 01 01 00 00 00 02 91 4C 03 01 00 00 00 91 4C 04 01 02 01 00 00 00 01"
    " 00 00 00 00 00 00 00 91 4C 05";

const char* const kEmptyTableFile =
    "91 4C 01 01 00 91 4C 02 01 00 00 00 0C 00 00 00 54 61 62 6C 65 43 6F 6C 75 6D 6E 73 02 01 00 00"
    " 00 00 00 00 00 00 00 00 00 00 00 91 4C 05";

TEST(Convert, WholeFileOfOneIntegerColumn) {
    const std::string expected = hex_bytes(kOneIntFile);
    // Checks the constant itself first, so a slip in editing the hex text shows up here and not as
    // a converter failure.
    ASSERT_EQ(expected.size(), 106u);
    EXPECT_EQ(tavotest::to_hex(reinterpret_cast<const std::uint8_t*>(run(hex_bytes("61 0A 31 0A")).data()),
                               expected.size()),
              tavotest::to_hex(reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size()));
    // The hex comparison above covers only the first 106 bytes and serves to show a readable
    // difference. This one also compares the length, so extra bytes at the end are caught.
    EXPECT_EQ(run(hex_bytes("61 0A 31 0A")), expected);
}

TEST(Convert, SliceBodyWithALaterInvalidCell) {
    // Sample 1: the column is Int from "1"; "x" becomes the placeholder 0 flagged
    // in IsInvalid, both rows in one slice.
    const std::string one_int = hex_bytes(kOneIntFile);
    // All that precedes the first slice is borrowed from the one-column file. The additional row
    // may change only the slice, because with a sample of 1 the type is settled by the first row
    // alone.
    const std::string head = one_int.substr(0, one_int.find(hex_bytes("91 4C 03")));
    const std::string expected =
        head + hex_bytes("91 4C 03") +
        hex_bytes("01 00 00 00 91 4C 04 01 02 02 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 09 00 00 00"
                  " 49 73 49 6E 76 61 6C 69 64 03 01 02 00 00 00 40") +
        hex_bytes("91 4C 05");
    // The sample of 1 matters: with the default sample the second row would also have a say in the
    // column's type.
    EXPECT_EQ(run(hex_bytes("61 0A 31 0A 78 0A"), kChunk, 1), expected);
}

TEST(Convert, DocumentsWithoutRecordsGiveAnEmptyTable) {
    // With no record there is no header either, so the table has zero columns. Line ends alone, a
    // byte order mark alone and both together must give the same bytes as an empty input. The
    // failure text prints the document in hex, since these characters do not show.
    const std::string expected = hex_bytes(kEmptyTableFile);
    for (const std::string& doc : {std::string(), std::string("\n\n\r\n\r"), std::string("\xEF\xBB\xBF"),
                                  std::string("\xEF\xBB\xBF\r\n\n")}) {
        EXPECT_EQ(run(doc), expected) << tavotest::to_hex(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size());
    }
}

TEST(Convert, HeaderWithoutRowsGivesStringColumnsAndNoSlice) {
    const tavotest::TableSummary s = summary_of(hex_bytes("61 2C 62 0A"));
    // Sampling is on here, but there are no cells to look at, so the type is the same 0x0A that a
    // sample of 0 gives.
    EXPECT_EQ(s.columns, (std::vector<tavotest::ColumnSchema>{{"a", 0x0A}, {"b", 0x0A}}));
    EXPECT_TRUE(s.slice_rows.empty());
    // The file ends with the table metadata directly followed by the table end.
    const std::string file = run(hex_bytes("61 2C 62 0A"));
    EXPECT_EQ(file.find(hex_bytes("91 4C 03")), std::string::npos);
    EXPECT_EQ(file.substr(file.size() - 3), hex_bytes("91 4C 05"));
}

// ---------------------------------------------------------------- chunks and samples

TEST(Convert, ChunkingAndSampling) {
    struct Case {
        int rows;
        std::uint64_t chunk, sample;
        // Expected row counts, one per slice, in file order.
        std::vector<std::uint64_t> slices;
    };
    // The slice sizes depend on the row count and the chunk alone. With 25 rows and chunk 3 there
    // are eight slices of 3, which is 24 rows, and one of 1. Samples below, at and above the row
    // count must not move these edges, and the largest 64-bit values must act as "no limit"
    // without overflowing.
    const std::vector<Case> cases = {
        {25, 10, kSample, {10, 10, 5}},
        {20, 10, kSample, {10, 10}},
        {1, 10, kSample, {1}},
        {25, 10, 30, {10, 10, 5}},
        {25, 10, 25, {10, 10, 5}},
        {25, 10, 15, {10, 10, 5}},   // the sample outlasts the first chunk
        {25, 10, 0, {10, 10, 5}},
        {25, 3, 25, {3, 3, 3, 3, 3, 3, 3, 3, 1}},
        {7, 1, kSample, {1, 1, 1, 1, 1, 1, 1}},
        {5, UINT64_MAX, UINT64_MAX, {5}},
        {0, 10, kSample, {}},
    };
    for (const Case& c : cases) {
        const tavotest::TableSummary s = summary_of(numbered_rows(c.rows), c.chunk, c.sample);
        EXPECT_EQ(s.slice_rows, c.slices) << c.rows << " rows, chunk " << c.chunk << ", sample " << c.sample;
        EXPECT_EQ(s.invalid_cells, 0u) << c.rows << " rows, chunk " << c.chunk << ", sample " << c.sample;
    }
}

TEST(Convert, TypesComeFromTheSampleOnly) {
    // 24 integer rows, then 2.5 in the last row.
    std::string doc = "v\n";
    // With the last row there are 25 rows, so 25 is the smallest sample that sees the 2.5.
    for (int i = 0; i < 24; ++i) doc += std::to_string(i) + "\n";
    doc += "2.5\n";
    struct Case {
        std::uint64_t sample;
        std::uint8_t type;
        std::uint64_t invalid;
    };
    // Samples 30 and 25 see the 2.5 and choose 0x05, which also holds the integers. Samples 24 and
    // 1 choose 0x02, and the 2.5 becomes the one invalid cell. Sample 0 looks at nothing and gives
    // 0x0A, into which each cell fits.
    for (const Case& c : {Case{30, 0x05, 0}, Case{25, 0x05, 0}, Case{24, 0x02, 1}, Case{1, 0x02, 1},
                          Case{0, 0x0A, 0}}) {
        const tavotest::TableSummary s = summary_of(doc, 10, c.sample);
        ASSERT_EQ(s.columns.size(), 1u);
        EXPECT_EQ(s.columns[0].type, c.type) << "sample " << c.sample;
        EXPECT_EQ(s.invalid_cells, c.invalid) << "sample " << c.sample;
        EXPECT_EQ(s.slice_rows, (std::vector<std::uint64_t>{10, 10, 5})) << "sample " << c.sample;
    }
}

TEST(Convert, SampleZeroMakesEveryColumnStringAndWritesAllRows) {
    const tavotest::TableSummary s = summary_of("a,b,c\n1,true,2.5\n2,false,3\n", kChunk, 0);
    // The cells look like integers, booleans and decimals, yet none of them may influence the type
    // when nothing is sampled.
    EXPECT_EQ(s.columns, (std::vector<tavotest::ColumnSchema>{{"a", 0x0A}, {"b", 0x0A}, {"c", 0x0A}}));
    EXPECT_EQ(s.row_count, 2u);
}

// ---------------------------------------------------------------- rows and names

TEST(Convert, RaggedRecordsAreNormalisedToTheHeader) {
    // "1" lacks b (an empty, invalid cell); "3,4,5" loses its third field.
    const std::string ragged = "a,b\n1\n3,4,5\n";
    const tavotest::TableSummary s = summary_of(ragged);
    // Column b is still 0x02 although its first cell is missing: an empty cell does not count
    // against the type that "4" suggests, it is only marked invalid.
    EXPECT_EQ(s.columns, (std::vector<tavotest::ColumnSchema>{{"a", 0x02}, {"b", 0x02}}));
    EXPECT_EQ(s.row_count, 2u);
    EXPECT_EQ(s.invalid_cells, 1u);
    // Same bytes as the document with the normalisation done by hand.
    EXPECT_EQ(run(ragged), run("a,b\n1,\n3,4\n"));
}

TEST(Convert, HeaderNamesAreTakenAsTheyStand) {
    // The literal is split after the byte order mark because a hex escape takes in all the hex
    // digits that follow; joined, the "a" would become part of the last escape.
    const tavotest::TableSummary s =
        summary_of("\xEF\xBB\xBF" "a, b ,\"x,y\",dup,dup,,\"q\"\"t\"\n1,2,3,4,5,6,7\n");
    // The byte order mark and the quoting are removed, and a doubled quote becomes one. Spaces,
    // repeated names and an empty name stay, so seven header fields give seven columns.
    EXPECT_EQ(s.columns, (std::vector<tavotest::ColumnSchema>{{"a", 2},
                                                              {" b ", 2},
                                                              {"x,y", 2},
                                                              {"dup", 2},
                                                              {"dup", 2},
                                                              {"", 2},
                                                              {"q\"t", 2}}));
}

TEST(Convert, LineEndsAndEmptyLinesDoNotChangeTheFile) {
    // The header has a line break inside quotes. It stays "\n" in all the variants below, because
    // it is part of the name and not a line end; only the breaks between records differ.
    const std::string lf = "a,\"b\nc\"\n1,\"x,y\"\n2,z\n";
    const std::string expected = run(lf);
    // Without this check, a converter that refused all these documents with one message would pass
    // the comparisons below.
    ASSERT_EQ(expected.rfind("error: ", 0), std::string::npos) << expected;
    // In turn: lone carriage returns, carriage return with line feed, no line end after the last
    // row, empty lines before, between and after records, and a leading byte order mark.
    for (const std::string& doc : {std::string("a,\"b\nc\"\r1,\"x,y\"\r2,z\r"),
                                   std::string("a,\"b\nc\"\r\n1,\"x,y\"\r\n2,z\r\n"),
                                   std::string("a,\"b\nc\"\n1,\"x,y\"\n2,z"),
                                   std::string("\n\na,\"b\nc\"\n\n\r\n1,\"x,y\"\r\r2,z\n\n"),
                                   std::string("\xEF\xBB\xBF" "a,\"b\nc\"\n1,\"x,y\"\n2,z\n")}) {
        EXPECT_EQ(run(doc), expected) << doc;
    }
}

// ---------------------------------------------------------------- failures

TEST(Convert, Failures) {
    std::string far = "a,b\n";
    for (int i = 0; i < 5000; ++i) far += std::to_string(i) + ",\"s\"\"" + std::to_string(i) + "\"\n";
    // Taken before the bad record is appended, so it is the byte offset at which that record
    // starts, which is what the message reports.
    const std::size_t far_byte = far.size();
    // The first two bytes form a valid character and the next three encode a surrogate, which
    // UTF-8 forbids. The bad sequence therefore starts at index 2 of the field, not at 0.
    far += "1,\xC3\xA9\xED\xA0\x80\n";
    // Good rows follow the bad one, so the error is met in mid-document and not at its end.
    for (int i = 0; i < 10; ++i) far += "1,2\n";

    struct Case {
        const char* what;
        std::string doc;
        std::uint64_t chunk, sample;
        std::string message;
    };
    // The outer prefix names the stage, header or data, and the rest is the reader's own message.
    // Records and fields count from 0 and lines from 1. "byte" is the offset of the record: in the
    // first case the header takes 4 bytes, so record 1 starts at byte 4. The final byte index
    // counts within the field.
    const std::vector<Case> cases = {
        {"data row", hex_bytes("61 2C 62 0A 78 2C FF 0A"), kChunk, kSample,
         "CSV parse error: CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: "
         "invalid UTF-8 in field 1 near byte index 0"},
        {"header", hex_bytes("61 2C FF 0A"), kChunk, kSample,
         "CSV header error: CSV parse error: record 0 (line 1, field: 1, byte: 0): invalid utf-8: "
         "invalid UTF-8 in field 1 near byte index 0"},
        {"index 2", hex_bytes("78 0A 61 62 FF 63 0A"), kChunk, kSample,
         "CSV parse error: CSV parse error: record 1 (line 2, field: 0, byte: 2): invalid utf-8: "
         "invalid UTF-8 in field 0 near byte index 2"},
        {"data row read while streaming (sample 0)", hex_bytes("61 2C 62 0A 78 2C FF 0A"), kChunk, 0,
         "CSV parse error: CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: "
         "invalid UTF-8 in field 1 near byte index 0"},
        {"far beyond the sample, after many written slices", far, 100, 10,
         "CSV parse error: " + tavo::csv::invalid_utf8_text(5001, 5002, 1, far_byte, 2)},
        {"chunk_size 0", "a\n1\n", 0, kSample, "chunk_size must be at least 1"},
        {"chunk_size 0 is checked before reading", hex_bytes("61 2C FF 0A"), 0, kSample,
         "chunk_size must be at least 1"},
        {"chunk_size 0 with no document", "", 0, 0, "chunk_size must be at least 1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of(c.doc, c.chunk, c.sample), c.message) << c.what;
    }
}

// ---------------------------------------------------------------- differential

// The conversion done the plain way: every record read first into owned strings
// by the byte-at-a-time reader, every row in memory, the file written in one go.
// The streaming driver must give the same bytes or the same message.
std::string reference_convert(std::string_view doc, std::uint64_t chunk, std::uint64_t sample) {
    // Checked before reading, so that this message wins over any error in the document, as the
    // Failures cases demand. The slice loop below also relies on it: with a chunk of 0 it would
    // never advance.
    if (chunk == 0) return "error: chunk_size must be at least 1";
    // Owns the text of all cells. The views collected below point into it, so it has to live,
    // unchanged, until the slices are written.
    const csvtavotest::ReferenceResult read = csvtavotest::reference_read(doc);
    if (!read.error.empty()) {
        // An error before any record was completed concerns the header; once the header is stored,
        // it concerns a data row.
        return std::string("error: ") + (read.records.empty() ? "CSV header error: " : "CSV parse error: ") +
               read.error;
    }
    const std::vector<std::string> header = read.records.empty() ? std::vector<std::string>{} : read.records[0];
    const std::size_t width = header.size();
    const std::size_t rows = read.records.empty() ? 0 : read.records.size() - 1;
    // All cells row after row, exactly width per row: the cell of row r and column c is at r *
    // width + c, with data rows counted from 0. Fields beyond the header are never copied in, and
    // missing ones are filled with empty views, so the fixed stride below holds for ragged records
    // too.
    std::vector<std::string_view> cells;
    for (std::size_t r = 1; r <= rows; ++r) {
        for (std::size_t c = 0; c < width; ++c) {
            cells.push_back(c < read.records[r].size() ? std::string_view(read.records[r][c]) : std::string_view("", 0));
        }
    }
    const std::size_t sampled = static_cast<std::size_t>(std::min<std::uint64_t>(rows, sample));
    tavo::TableMetadata table;
    table.metadata.push_back(tavo::Metadata{
        "TableColumns", tavo::Object::make<tavo::ObjectKind::Int>(static_cast<std::int32_t>(width)), std::nullopt});
    std::vector<tavo::ValueType> types;
    for (std::size_t c = 0; c < width; ++c) {
        // A column is a view with a start, a stride and a count. With width 2, column 1 starts at
        // cell 1 and takes cells 1, 3, 5 and so on, for the sampled rows only.
        types.push_back(tavo::text::infer_type(tavo::text::CellColumn(cells.data() + c, width, sampled)));
        table.columns.push_back(tavo::ColumnMetadata{header[c], types[c], {}});
    }
    tavo::ByteBuffer out;
    tavo::TavoWriter writer(out);
    (void)writer.write_section_id(tavo::SectionId::FileHeader);
    (void)writer.write_file_header(tavo::FileHeader{1, 0});
    (void)writer.write_section_id(tavo::SectionId::TableMetadata);
    if (!writer.write_table_metadata(table)) return "error: metadata";
    // Declared outside the loop because the step uses the size of the slice just written. With 25
    // rows and chunk 10, first takes 0, 10 and 20 while n is 10, 10 and 5.
    std::size_t n = 0;
    for (std::size_t first = 0; first < rows; first += n) {
        // Taking the smaller value before the cast keeps a chunk of UINT64_MAX from wrapping in
        // the step of the loop.
        n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, rows - first));
        tavo::TableSlice slice;
        for (std::size_t c = 0; c < width; ++c) {
            slice.columns.push_back(
                tavo::convert::build_column_slice(tavo::text::CellColumn(cells.data() + first * width + c, width, n), types[c]));
        }
        (void)writer.write_section_id(tavo::SectionId::TableSlice);
        if (!writer.write_table_slice(slice)) return "error: slice";
    }
    (void)writer.write_section_id(tavo::SectionId::TableEnd);
    return bytes_of(out);
}

// A random document with up to four columns and from 0 to max_rows - 1 rows. The choices are plain
// remainders of mt19937, whose sequence the standard fixes, so a seed gives the same documents
// with any standard library.
std::string generate_csv(std::mt19937& rng, int max_rows = 40) {
    static const std::vector<std::string> cells = {
        "", "1", "-7", "007", "2147483648", "9223372036854775808", "2.5", "1e3", "nan", "true", "FALSE",
        " x ", "abc", "\"q,uo\"", "\"a\"\"b\"", "\"open\"tail", "\"line\nbreak\"", "\xC3\xA9t\xC3\xA9",
        "\"\xE2\x82\xAC\"\"\"",
    };
    static const std::vector<std::string> eols = {"\n", "\r\n", "\r", "\n\n"};
    // One kind of line end serves the whole document; "\n\n" puts an empty line after each record.
    const std::string eol = eols[rng() % eols.size()];
    const int width = 1 + static_cast<int>(rng() % 4);
    const int rows = static_cast<int>(rng() % static_cast<unsigned>(max_rows));
    // About one document in six may contain bad bytes, and there each row has a chance of one in
    // thirty. Most documents thus convert fully, while the rest compare the error messages.
    const bool bad = rng() % 6 == 0;
    std::string doc;
    for (int c = 0; c < width; ++c) {
        if (c) doc += ",";
        doc += 'c';
        doc += std::to_string(c);
    }
    doc += eol;
    for (int r = 0; r < rows; ++r) {
        // About one row in eight gets a random number of fields, from 1 to width + 2, so records
        // both shorter and longer than the header occur.
        const int fields = rng() % 8 == 0 ? 1 + static_cast<int>(rng() % (width + 2)) : width;
        // A column keeps to one kind of cell most of the time, so types other
        // than String get chosen.
        for (int c = 0; c < fields; ++c) {
            if (c) doc += ",";
            // Three times in four the cell depends on the column alone: column 0 takes entry 1
            // ("1"), column 1 entry 6 ("2.5"), column 2 entry 11 (" x "). Otherwise any entry may
            // come.
            const std::size_t pick = rng() % 4 == 0 ? rng() % cells.size() : (static_cast<std::size_t>(c) * 5 + 1) % cells.size();
            doc += cells[pick];
        }
        // 0xFF occurs nowhere in valid UTF-8, so one such byte makes the record invalid whatever
        // stands before it.
        if (bad && rng() % 30 == 0) doc += "\xFF";
        // The last row goes without its line end about half the time.
        if (r + 1 < rows || rng() % 2 == 0) doc += eol;
    }
    return doc;
}

TEST(ConvertDifferential, StreamingMatchesTheAllInMemoryConversion) {
    std::mt19937 rng(777);
    for (int round = 0; round < 3000; ++round) {
        const std::string doc = generate_csv(rng);
        // Chunks of 1 to 12 rows and samples of 0 to 19 are small beside documents of up to 39
        // rows, so slice edges and the end of the sample fall in many different positions. One
        // time in ten the value is large enough to take in the whole document.
        const std::uint64_t chunk = rng() % 10 == 0 ? kChunk : 1 + rng() % 12;
        const std::uint64_t sample = rng() % 10 == 0 ? UINT64_MAX : rng() % 20;
        const std::string expected = reference_convert(doc, chunk, sample);
        const std::string got = run(doc, chunk, sample);
        ASSERT_EQ(got, expected) << "chunk " << chunk << ", sample " << sample << ", document:\n" << doc;
    }
}

// Thousands of rows: the queue fills in several reads, grows, and moves the rest
// of a large sample to the front of its storage between chunks.
TEST(ConvertDifferential, LargeSamplesAndChunks) {
    std::mt19937 rng(4242);
    for (int round = 0; round < 40; ++round) {
        const std::string doc = generate_csv(rng, 6000);
        const std::uint64_t chunk = 1 + rng() % 3000;
        const std::uint64_t sample = rng() % 6000;
        const std::string expected = reference_convert(doc, chunk, sample);
        // The document is left out of the failure text because it can run to thousands of rows;
        // the fixed seed brings it back.
        ASSERT_EQ(run(doc, chunk, sample), expected) << "chunk " << chunk << ", sample " << sample;
    }
}

// Rows reach the column builders a batch at a time (512 rows for narrow
// tables, fewer for wide ones), first from the sample, then from the reader:
// chunk and sample sizes on either side of a batch edge.
TEST(ConvertDifferential, ChunksAndSamplesAroundTheBatchSize) {
    std::mt19937 rng(9090);
    // 511, 512 and 513 lie around one batch of a narrow table, and 1025 is two batches and one
    // row. Documents have up to 2199 rows, so the larger chunks can still be filled more than
    // once.
    const std::uint64_t chunks[] = {1, 255, 256, 257, 511, 512, 513, 1025};
    const std::uint64_t samples[] = {0, 1, 256, 511, 512, 513, 1100, UINT64_MAX};
    for (std::uint64_t chunk : chunks) {
        for (std::uint64_t sample : samples) {
            for (int round = 0; round < 4; ++round) {
                const std::string doc = generate_csv(rng, 2200);
                ASSERT_EQ(run(doc, chunk, sample), reference_convert(doc, chunk, sample))
                    << "chunk " << chunk << ", sample " << sample;
            }
        }
    }
}

// A wide table takes fewer rows per batch; unescaped cells (doubled quotes)
// and invalid ones fall in every batch.
TEST(ConvertDifferential, WideTablesInBatches) {
    std::mt19937 rng(31337);
    const int width = 300;
    std::string doc;
    for (int c = 0; c < width; ++c) {
        doc += c ? ",h" : "h";
        doc += std::to_string(c);
    }
    doc += "\n";
    for (int r = 0; r < 400; ++r) {
        for (int c = 0; c < width; ++c) {
            if (c) doc += ',';
            // About one cell in 25 is an odd one, which makes some twelve in each row of 300
            // columns. The others follow their column: integers, decimals ending in .25, or text.
            const unsigned pick = rng() % 50;
            if (pick == 0) doc += "\"a\"\"b\"";
            else if (pick == 1) doc += "x";
            else if (c % 3 == 0) doc += std::to_string(static_cast<int>(rng() % 2000) - 1000);
            else if (c % 3 == 1) doc += std::to_string(rng() % 1000) + ".25";
            else {
                doc += 's';
                doc += std::to_string(rng() % 100);
            }
        }
        doc += "\n";
    }
    // 53, 54 and 55 differ by one row on either side of 54, and 109 is twice 54 and one more. With
    // 10000 all 400 rows share a slice.
    for (std::uint64_t chunk : {std::uint64_t{1}, std::uint64_t{53}, std::uint64_t{54}, std::uint64_t{55},
                                std::uint64_t{109}, std::uint64_t{10000}}) {
        for (std::uint64_t sample : {std::uint64_t{0}, std::uint64_t{54}, std::uint64_t{150}}) {
                ASSERT_EQ(run(doc, chunk, sample), reference_convert(doc, chunk, sample))
                    << "chunk " << chunk << ", sample " << sample;
        }
    }
}

// Number, boolean and string columns in the middle of a long document, where
// whole batches of cells are read around without a test each: cells that are
// not views of the document, those unescaped into the arena (text after the
// closing quote, doubled quotes) and the missing fields of short records,
// among them, and right at the document's ends.
TEST(ConvertDifferential, CellsOutsideTheDocumentInMidDocumentBatches) {
    std::mt19937 rng(5150);
    for (int round = 0; round < 6; ++round) {
        std::string doc = "i,l,d,f,b,s\n";
        const int rows = 1500 + static_cast<int>(rng() % 1500);
        for (int r = 0; r < rows; ++r) {
            // About one row in twenty is short, with 0 to 5 fields. Zero fields leave an empty
            // line, which gives no record.
            const int fields = rng() % 20 == 0 ? static_cast<int>(rng() % 6) : 6;
            for (int c = 0; c < fields; ++c) {
                if (c) doc += ',';
                // Column 1 puts up to three more digits behind a 32-bit number, so most of its
                // values need more than 32 bits. Column 3 uses negative exponents, and the last
                // column is text.
                const std::string number = c == 0   ? std::to_string(static_cast<int>(rng() % 200000) - 100000)
                                           : c == 1 ? std::to_string(rng()) + std::to_string(rng() % 1000)
                                           : c == 2 ? std::to_string(rng() % 100000) + "." + std::to_string(rng() % 1000)
                                           : c == 3 ? std::to_string(rng() % 1000) + "e-" + std::to_string(rng() % 40)
                                           : c == 4 ? std::string(rng() % 2 ? "true" : "FALSE")
                                                    : std::string("s").append(std::to_string(rng() % 100000));
                // Refused cells only after the sample, which makes the columns
                // numbers.
                switch (rng() % (r < 400 ? 3 : 12)) {
                    case 0:  // a number unescaped into the arena: "12"34 is 1234
                        // A number of one digit has nothing left after the closing quote and is
                        // then just a quoted cell.
                        doc += '"' + number.substr(0, 1) + '"' + number.substr(1);
                        break;
                    case 1:
                        doc += number;
                        break;
                    case 3:  // refused, unescaped
                        // The number 12 is written as "12""" and read as 12 followed by a quote
                        // character, which is no number. In the text column it is an ordinary
                        // value.
                        doc += '"' + number + "\"\"\"";
                        break;
                    case 2:
                        doc += '"' + number + '"';
                        break;
                    default:
                        doc += number;
                }
            }
            // Odd rounds leave out the last line end, so the final cell can touch the very end of
            // the document.
            if (r + 1 < rows || round % 2 == 0) doc += '\n';
        }
        // Both chunks are larger than the sample of 300, so the first slice joins sampled rows
        // with rows read afterwards. 700 gives several slices, 10000 a single one.
        for (std::uint64_t chunk : {std::uint64_t{700}, std::uint64_t{10000}}) {
            ASSERT_EQ(run(doc, chunk, 300), reference_convert(doc, chunk, 300)) << "round " << round;
        }
    }
}

}  // namespace
