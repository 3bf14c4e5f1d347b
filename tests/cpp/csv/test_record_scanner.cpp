// The record scanner against the reader: on generated documents, fed in pieces
// of every size, it must find exactly the record ends the reader finds, with the
// line count the reader's error positions use; and pieces of a document cut at
// those ends, each read with its origin, must give the records and the error
// text that one reader of the whole gives; in every dialect, with every
// instruction set the processor has.

#include <gtest/gtest.h>

#include "tests/cpp/support/test_rounds.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "src/csv/csv_reader.hpp"
#include "src/csv/field_buffer.hpp"
#include "src/csv/record_scanner.hpp"
#include "src/memory/cell_arena.hpp"
#include "tavo/common/cpu_features.hpp"
#include "tests/cpp/csv/csv_reference.hpp"

namespace {

using tavo::csv::CsvReader;
using tavo::csv::Dialect;
using tavo::csv::DocumentOrigin;
using tavo::csv::FieldBuffer;
using tavo::csv::ReadStatus;
using tavo::csv::RecordScanner;
using tavo::memory::CellArena;

struct Reading {
    std::vector<std::size_t> ends;  // position after each record, the header included
    std::vector<std::vector<std::string>> records;
    std::string error;  // empty when the whole document was read
};

Reading read_whole(std::string_view doc, const DocumentOrigin& origin = {}, const Dialect& dialect = {}) {
    Reading out;
    CsvReader reader(doc, origin, 16, dialect);
    CellArena arena;
    FieldBuffer fields;
    for (;;) {
        fields.clear();
        const ReadStatus status = reader.read_record(fields, arena);
        if (status == ReadStatus::End) break;
        if (status == ReadStatus::Error) {
            out.error = reader.error_text();
            break;
        }
        out.records.emplace_back();
        for (std::size_t f = 0; f < fields.size(); ++f) out.records.back().emplace_back(fields[f]);
        out.ends.push_back(reader.position());
    }
    return out;
}

// Every record end the scanner finds, with the line breaks before it, feeding
// the document `step` bytes at a time; and whether the last record is open.
struct Scan {
    std::vector<std::size_t> ends;
    std::vector<std::uint64_t> lines;
    bool open_last = false;
};

Scan scan_in_steps(std::string_view doc, std::size_t step, const Dialect& dialect = {}) {
    Scan out;
    RecordScanner scanner(dialect);
    std::size_t available = 0;
    std::size_t at = 0;
    for (;;) {
        const bool final = available == doc.size();
        std::uint64_t counted = 0;
        std::size_t end = 0;
        const bool found = scanner.scan(doc.data(), at, available, final, 1, counted, end);
        EXPECT_EQ(counted, found ? 1u : 0u);
        at = end;
        if (found) {
            out.ends.push_back(end);
            out.lines.push_back(scanner.line_breaks());
            continue;
        }
        if (final) break;
        available = std::min(doc.size(), available + step);
    }
    out.open_last = scanner.in_record();
    return out;
}

std::uint64_t line_breaks_before(std::string_view doc, std::size_t n) {
    std::uint64_t lines = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (doc[i] == '\n' || (doc[i] == '\r' && (i + 1 >= doc.size() || doc[i + 1] != '\n'))) ++lines;
    }
    return lines;
}

// Documents rich in structure: quotes at field starts and in the middle of
// fields, doubled quotes, text after closing quotes, every line end, empty
// lines, long runs that cross 64-byte blocks, a leading byte-order mark, and
// (when `bad`) bytes that are not UTF-8.
std::string generate(std::mt19937_64& rng, bool bad) {
    static const char* pieces[] = {"a", "bc", ",", ",", "\"", "\"\"", "\n", "\r", "\r\n", "\n\n", "x\"y",
                                   "\"q,\r\n\"", "0123456789012345678901234567890123456789", "\xC3\xA9"};
    std::string doc;
    if (rng() % 8 == 0) doc = "\xEF\xBB\xBF";
    const std::size_t n = rng() % 120;
    for (std::size_t i = 0; i < n; ++i) {
        doc += pieces[rng() % std::size(pieces)];
        if (bad && rng() % 60 == 0) doc += '\xFF';
    }
    return doc;
}

// Checks the scanner against the reader on generated documents, translated
// into `dialect`.
void check_record_ends(const Dialect& dialect, int rounds) {
    {
        std::mt19937_64 rng(7);
        for (int round = 0; round < rounds; ++round) {
            const std::string doc = csvtavotest::translate(generate(rng, false), dialect);
            const Reading reading = read_whole(doc, {}, dialect);
            ASSERT_TRUE(reading.error.empty());
            // A last record without a terminator (or a quoted field still open)
            // ends at the document's end; the scanner reports it as still open
            // instead. Such a record takes in a byte appended to the document.
            std::vector<std::size_t> terminated = reading.ends;
            const bool open_last = read_whole(doc + "z", {}, dialect).records.size() == reading.records.size() &&
                                   !reading.records.empty();
            if (open_last) terminated.pop_back();
            for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{65},
                                           std::size_t{1000}}) {
                const Scan scan = scan_in_steps(doc, step, dialect);
                ASSERT_EQ(scan.ends, terminated) << "step " << step << " document " << ::testing::PrintToString(doc);
                ASSERT_EQ(scan.open_last, open_last) << ::testing::PrintToString(doc);
                for (std::size_t r = 0; r < scan.ends.size(); ++r) {
                    ASSERT_EQ(scan.lines[r], line_breaks_before(doc, scan.ends[r]));
                }
            }
        }
    }
}

TEST(RecordScanner, FindsTheReadersRecordEndsInPiecesOfEverySize) {
    for (const bool baseline : {false, true}) {
        tavo::csv::use_baseline_record_scan(baseline);
        check_record_ends(Dialect{}, tavotest::rounds(3000));
    }
    tavo::csv::use_baseline_record_scan(false);
}

// Every instruction set the processor has, in other dialects: the common
// ones, one without quoting, and separators and quotes that share a low
// nibble with LF (':' and '*'), which the classifiers compare byte by byte.
class RecordScannerEachSimd : public ::testing::TestWithParam<tavo::Simd> {
protected:
    void SetUp() override { ASSERT_EQ(tavo::use_simd_level(GetParam()), GetParam()); }
    void TearDown() override { tavo::use_simd_level(tavo::simd_supported()); }
};

std::vector<tavo::Simd> supported_simd() {
    std::vector<tavo::Simd> levels;
    for (const tavo::Simd level : {tavo::Simd::Sse2, tavo::Simd::Ssse3, tavo::Simd::Avx2}) {
        if (level <= tavo::simd_supported()) levels.push_back(level);
    }
    return levels;
}

INSTANTIATE_TEST_SUITE_P(Kernels, RecordScannerEachSimd, ::testing::ValuesIn(supported_simd()),
                         [](const ::testing::TestParamInfo<tavo::Simd>& info) {
                             return std::string(tavo::simd_name(info.param));
                         });

TEST_P(RecordScannerEachSimd, FindsTheReadersRecordEndsInEveryDialect) {
    const Dialect dialects[] = {{',', '"'},           {'\t', '"'},         {';', '"'}, {'|', '\''},
                                {'\t', std::nullopt}, {',', std::nullopt}, {':', '"'}, {';', '*'}};
    for (const Dialect& d : dialects) {
        SCOPED_TRACE(::testing::PrintToString(std::string(1, d.separator)) + (d.quote ? *d.quote : '-'));
        check_record_ends(d, tavotest::rounds(600));
    }
}

TEST(RecordScanner, CountsManyRecordEndsPerCall) {
    std::string doc = "h\n";
    for (int i = 0; i < 1000; ++i) doc += (i % 3 == 0) ? "\"a\r\nb\",1\r\n" : "x,y\n\n";
    RecordScanner scanner;
    std::uint64_t counted = 0;
    std::size_t end = 0;
    ASSERT_TRUE(scanner.scan(doc.data(), 0, doc.size(), true, 1, counted, end));
    EXPECT_EQ(end, 2u);
    ASSERT_TRUE(scanner.scan(doc.data(), end, doc.size(), true, 999, counted, end));
    EXPECT_EQ(counted, 999u);
    const Reading reading = read_whole(doc);
    EXPECT_EQ(end, reading.ends[999]);
    EXPECT_EQ(scanner.line_breaks(), line_breaks_before(doc, end));
    EXPECT_FALSE(scanner.scan(doc.data(), end, doc.size(), true, 5, counted, end));
    EXPECT_EQ(counted, 1u);
    EXPECT_EQ(end, doc.size());
    EXPECT_FALSE(scanner.in_record());
}

TEST(DocumentOrigin, PiecesCutAtRecordEndsReadAsTheWholeDocument) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < tavotest::rounds(3000); ++round) {
        const std::string doc = generate(rng, true);
        const Reading whole = read_whole(doc);
        const Scan scan = scan_in_steps(doc, 64);
        // Cut after every k-th record end.
        const std::size_t k = 1 + rng() % 4;
        Reading pieces;
        std::size_t start = 0;
        DocumentOrigin origin;
        for (std::size_t r = 0; r <= scan.ends.size() && pieces.error.empty(); r += k) {
            const std::size_t stop = r + k <= scan.ends.size() ? scan.ends[r + k - 1] : doc.size();
            if (r + k > scan.ends.size()) r = scan.ends.size();  // the last piece
            const std::string piece = doc.substr(start, stop - start);  // an exact allocation
            const Reading part = read_whole(piece, origin);
            for (std::size_t i = 0; i < part.records.size(); ++i) {
                pieces.records.push_back(part.records[i]);
                pieces.ends.push_back(start + part.ends[i]);
            }
            pieces.error = part.error;
            origin.records += part.records.size();
            origin.bytes = stop;
            origin.line_breaks = line_breaks_before(doc, stop);
            start = stop;
            if (stop == doc.size()) break;
        }
        ASSERT_EQ(pieces.records, whole.records) << ::testing::PrintToString(doc);
        ASSERT_EQ(pieces.error, whole.error) << ::testing::PrintToString(doc);
    }
}

}  // namespace

namespace {

// A document cut into spans of 64-byte blocks, each scanned on its own from
// the state carry_after gives for the byte before it outside quotes (or, where
// same_state says the span before ends in another, from that one), and the
// spans followed in order: the record ends and the line breaks counted in each
// span, and the state it ends in, are those of one scan of the whole. Most
// spans begin in the state carry_after gives.
void check_spans(const Dialect& dialect, int rounds) {
    std::mt19937_64 rng(31);
    std::uint64_t spans = 0;
    std::uint64_t guessed = 0;
    for (int round = 0; round < rounds; ++round) {
        std::string doc;
        while (doc.size() < 700) doc += generate(rng, false);
        if (doc.compare(0, 3, "\xEF\xBB\xBF") == 0) doc.erase(0, 3);
        doc = csvtavotest::translate(doc, dialect);
        const Scan whole = scan_in_steps(doc, doc.size(), dialect);
        const std::size_t span = 64 * (1 + rng() % 3);
        const std::size_t first = 66 + rng() % 100;  // the bytes scanned before the first span
        RecordScanner scanner = RecordScanner::at_record_boundary(0, dialect);
        std::uint64_t counted = 0;
        std::size_t end = 0;
        // Up to where the scanner stops: the first span begins there.
        (void)scanner.scan(doc.data(), 0, first, false, UINT64_MAX, counted, end);
        std::uint64_t records = counted;
        std::size_t at = end;
        RecordScanner::Carry carry = scanner.carry();
        while (at + span + 1 <= doc.size()) {
            RecordScanner::Carry start = RecordScanner::carry_after(doc[at - 1], false, dialect);
            ++spans;
            if (RecordScanner::same_state(carry, start)) {
                ++guessed;
            } else {
                start = carry;
                start.line_breaks = 0;
            }
            RecordScanner part = RecordScanner::resume(start, dialect);
            ASSERT_FALSE(part.scan(doc.data(), at, at + span + 1, false, UINT64_MAX, counted, end));
            ASSERT_EQ(end, at + span);
            records += counted;
            const std::uint64_t lines = carry.line_breaks + part.line_breaks();
            carry = part.carry();
            carry.line_breaks = lines;
            at = end;
            // The record ends whose terminator begins in the spans so far.
            std::uint64_t ends = 0;
            for (const std::size_t e : whole.ends) {
                ends += e <= at || (e == at + 1 && doc[at - 1] == '\r' && doc[at] == '\n') ? 1 : 0;
            }
            ASSERT_EQ(records, ends) << at << " " << ::testing::PrintToString(doc);
            ASSERT_EQ(carry.line_breaks, line_breaks_before(doc, at));
        }
        RecordScanner rest = RecordScanner::resume(carry, dialect);
        (void)rest.scan(doc.data(), at, doc.size(), true, UINT64_MAX, counted, end);
        EXPECT_EQ(records + counted, whole.ends.size()) << ::testing::PrintToString(doc);
        EXPECT_EQ(rest.in_record(), whole.open_last);
        EXPECT_EQ(rest.line_breaks(), line_breaks_before(doc, doc.size()));
    }
    EXPECT_GT(guessed, spans / 2);
}

TEST_P(RecordScannerEachSimd, SpansScannedApartCountWhatOneScanCounts) {
    const Dialect dialects[] = {{',', '"'}, {'\t', std::nullopt}, {';', '*'}, {'|', '\''}};
    for (const Dialect& d : dialects) {
        SCOPED_TRACE(::testing::PrintToString(std::string(1, d.separator)) + (d.quote ? *d.quote : '-'));
        check_spans(d, tavotest::rounds(400));
    }
}

}  // namespace
