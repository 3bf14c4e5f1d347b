// The check of a document that outgrows the format, against the reader it
// follows: the same UTF-8 verdict field by field, and the same invalid field,
// at the same record, line and byte, on generated documents fed in pieces.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "src/convert/convert.hpp"
#include "src/csv/csv_reader.hpp"
#include "src/files/record_check.hpp"
#include "tavo/common/utf8_check.hpp"
#include "tests/cpp/csv/csv_reference.hpp"
#include "tests/cpp/support/test_rounds.hpp"

namespace {

using tavo::files::RecordCheck;

std::string conversion_error(std::string_view doc) {
    auto result = tavo::convert::convert_csv_to_tavo(doc, UINT64_MAX, UINT64_MAX);
    return result ? std::string() : result.error();
}

// Fields with every kind of UTF-8 fault, quotes that split sequences, and the
// dialect's corners: doubled quotes, text after a closing quote, quoted line
// breaks, empty lines, every line end, a byte-order mark.
std::string generate(std::mt19937_64& rng) {
    static const char* pieces[] = {"a",    "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xA9", "\xE0\x80",
                                   "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\"", "\"\"", ",", "\r", "\n", "\r\n",
                                   "x\"y", "\"q\"after", "\"\xC3\"\xA9", "1"};
    std::string doc = rng() % 8 == 0 ? "\xEF\xBB\xBF" : "";
    const std::size_t n = rng() % 80;
    for (std::size_t i = 0; i < n; ++i) {
        // Faults are rare enough that some documents have none.
        std::size_t k = rng() % std::size(pieces);
        if (k >= 4 && k <= 9 && rng() % 6 != 0) k = 0;
        doc += pieces[k];
    }
    return doc;
}

void feed_in_pieces(RecordCheck& check, std::string_view doc, std::mt19937_64& rng) {
    std::size_t at = 0;
    while (at < doc.size() && !check.ended()) {
        const std::size_t n = at == 0 ? std::min<std::size_t>(doc.size(), 3 + rng() % 40) : 1 + rng() % 40;
        const std::size_t take = std::min(n, doc.size() - at);
        check.feed(doc.data() + at, take);
        at += take;
    }
    check.finish();
}

TEST(RecordCheck, Utf8StateAgreesWithTheValidator) {
    std::mt19937_64 rng(5);
    static const std::uint8_t bytes[] = {0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                         0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    for (int round = 0; round < tavotest::rounds(200000); ++round) {
        std::string text;
        const std::size_t n = rng() % 9;
        for (std::size_t i = 0; i < n; ++i) text += static_cast<char>(bytes[rng() % std::size(bytes)]);
        RecordCheck::Utf8State state;
        for (const char c : text) state.put(static_cast<std::uint8_t>(c));
        const bool valid = state.close();
        const std::size_t prefix = tavo::utf8::valid_prefix(text.data(), text.size());
        ASSERT_EQ(valid, prefix == text.size()) << ::testing::PrintToString(text);
        if (!valid) {
            ASSERT_EQ(state.valid, prefix) << ::testing::PrintToString(text);
        }
        ASSERT_EQ(state.length, text.size());
    }
}

// With a limit nothing reaches, the check fails only where the reader does,
// from the document's start (the header's prefix on record 0) or from a
// record boundary after it.
TEST(RecordCheck, FindsTheReadersInvalidFieldAtItsPlace) {
    std::mt19937_64 rng(11);
    int failures = 0;
    for (int round = 0; round < tavotest::rounds(20000); ++round) {
        const std::string doc = generate(rng);
        const std::string expected = conversion_error(doc);
        ASSERT_TRUE(expected.empty() || expected.find("invalid UTF-8") != std::string::npos) << expected;
        failures += expected.empty() ? 0 : 1;

        RecordCheck head = RecordCheck::head(UINT64_MAX / 4, UINT64_MAX, UINT64_MAX);
        feed_in_pieces(head, doc, rng);
        ASSERT_EQ(head.message(), expected) << ::testing::PrintToString(doc);
        ASSERT_EQ(head.certain(), !expected.empty());

        // From the record after the header, where the header is valid.
        tavo::csv::CsvReader reader(doc);
        tavo::memory::CellArena arena;
        tavo::csv::FieldBuffer fields;
        if (reader.read_record(fields, arena) != tavo::csv::ReadStatus::Record) continue;
        const std::size_t start = reader.position();
        const tavo::csv::DocumentOrigin origin{1, tavo::csv::line_of(doc, start) - 1, start};
        RecordCheck chunk = RecordCheck::chunk(UINT64_MAX / 4, UINT64_MAX, origin,
                                               std::vector<tavo::ValueType>(fields.size(), tavo::ValueType::String));
        std::size_t at = start;
        while (at < doc.size()) {
            const std::size_t take = std::min<std::size_t>(1 + rng() % 40, doc.size() - at);
            chunk.feed(doc.data() + at, take);
            at += take;
        }
        chunk.finish();
        ASSERT_EQ(chunk.message(), expected) << ::testing::PrintToString(doc);
        if (expected.empty()) {
            ASSERT_EQ(chunk.position(), doc.size());
        }
    }
    EXPECT_GT(failures, tavotest::rounds(20000) / 10);  // the faults are reached
}

// In other dialects: a document translated into a quoting one fails as the
// original does in the default one; without quoting, the check fails where
// the reader of that dialect does.
TEST(RecordCheck, FollowsOtherDialects) {
    const tavo::csv::Dialect dialects[] = {{'\t', '"'}, {';', '\''}, {'|', std::nullopt}};
    std::mt19937_64 rng(13);
    for (int round = 0; round < tavotest::rounds(5000); ++round) {
        const std::string comma = generate(rng);
        for (const tavo::csv::Dialect& d : dialects) {
            const std::string doc = csvtavotest::translate(comma, d);
            RecordCheck head = RecordCheck::head(UINT64_MAX / 4, UINT64_MAX, UINT64_MAX, d);
            feed_in_pieces(head, doc, rng);
            if (d.quote) {
                ASSERT_EQ(head.message(), conversion_error(comma)) << ::testing::PrintToString(doc);
                continue;
            }
            const std::string reader_error = csvtavotest::reference_read(doc, d).error;
            ASSERT_EQ(head.message().empty(), reader_error.empty()) << ::testing::PrintToString(doc);
            ASSERT_TRUE(head.message().ends_with(reader_error)) << ::testing::PrintToString(doc);
        }
    }
}

// Skipped lines, comment lines and a first record that is data: the head
// check fails exactly where the conversion of those options does.
TEST(RecordCheck, FollowsSkippedAndCommentLinesAndAHeaderlessHead) {
    std::mt19937_64 rng(17);
    int failures = 0;
    for (int round = 0; round < tavotest::rounds(20000); ++round) {
        std::string doc;
        for (int part = 0; part < 3; ++part) doc += (rng() % 3 == 0 ? "#c\"" : rng() % 2 ? "/" : "") + generate(rng);
        tavo::convert::ConversionOptions options;
        options.chunk_size = UINT64_MAX;
        options.sample_rows = UINT64_MAX;
        options.skip_rows = rng() % 3;
        if (rng() % 2) options.comment_prefix = rng() % 2 ? "#" : "/\"";
        options.has_header = rng() % 2 == 0;
        auto converted = tavo::convert::convert_csv_to_tavo(doc, options);
        const std::string expected = converted ? std::string() : converted.error();
        failures += expected.empty() ? 0 : 1;
        RecordCheck head =
            RecordCheck::head(UINT64_MAX / 4, UINT64_MAX, UINT64_MAX, options.dialect(), options.has_header);
        feed_in_pieces(head, doc, rng);
        ASSERT_EQ(head.message(), expected)
            << "skip " << options.skip_rows << " comment " << options.comment_prefix.value_or("-") << " header "
            << options.has_header << " " << ::testing::PrintToString(doc);
    }
    EXPECT_GT(failures, tavotest::rounds(20000) / 10);
}

}  // namespace
