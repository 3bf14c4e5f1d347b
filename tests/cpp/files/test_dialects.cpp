// The dialect options end to end. One table written in every dialect (each
// separator, quote character or none, with and without a header, under lines
// to skip and between comment lines, in every encoding) converts to the bytes
// of the table written as plain comma-separated UTF-8; and any document under
// random options converts in the file pipeline (any threads, pieces, reads)
// to exactly what the conversion of the whole document in memory gives,
// failures included.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "src/convert/convert.hpp"
#include "src/encoding/transcoder.hpp"
#include "src/files/convert_document.hpp"
#include "src/files/file_converter.hpp"
#include "tests/cpp/support/memory_stream.hpp"
#include "tests/cpp/support/test_rounds.hpp"

namespace {

using tavo::convert::ConversionOptions;
using tavo::encoding::Encoding;
using tavo::files::FileConversionOptions;

std::string bytes_of(const tavo::ByteBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

std::string in_memory(std::string_view doc, const ConversionOptions& options) {
    auto result = tavo::files::convert_document(doc, options, 2);
    if (!result) return "error: " + result.error().message;
    return bytes_of(*result);
}

std::string streamed(std::string_view doc, const ConversionOptions& options, std::mt19937_64& rng) {
    FileConversionOptions file_options;
    static_cast<ConversionOptions&>(file_options) = options;
    file_options.threads = 1 + static_cast<unsigned>(rng() % 4);
    file_options.piece_bytes = 1 + rng() % 200;
    file_options.read_bytes = 1 + rng() % 150;
    file_options.scan_threads = static_cast<unsigned>(rng() % 3);
    file_options.scan_span = 64 * (1 + rng() % 3);
    tavotest::MemorySource source(doc, rng(), 1 + rng() % 97);
    if (rng() % 2) source.allow_rewind();
    tavotest::MemorySink sink;
    auto outcome = tavo::files::convert_stream(source, sink, file_options);
    if (!outcome) return "error: " + outcome.error().message;
    return sink.bytes();
}

// UTF-8 text as code points, and back in an encoding (every code point of the
// text must be one the encoding has).
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
        for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(c);
        i += n;
    }
    return out;
}

std::string encoded(std::string_view utf8, Encoding encoding, int utf16_form) {
    if (encoding == Encoding::Utf8 || encoding == Encoding::Utf8Lossy) return std::string(utf8);
    std::string out;
    if (encoding == Encoding::Utf16) {
        // 0: little-endian with its mark, 1: without one, 2: big-endian with its mark.
        const bool big = utf16_form == 2;
        if (utf16_form != 1) out += big ? "\xFE\xFF" : "\xFF\xFE";
        const auto unit = [&](unsigned u) {
            const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
            out += big ? hi : lo;
            out += big ? lo : hi;
        };
        for (const char32_t c : code_points(utf8)) {
            if (c >= 0x10000) {
                unit(0xD800 + ((c - 0x10000) >> 10));
                unit(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                unit(c);
            }
        }
        return out;
    }
    for (const char32_t c : code_points(utf8)) {
        EXPECT_LT(c, 0x100u);  // the generator uses only Latin-1 letters here
        out += static_cast<char>(c);
    }
    return out;
}

struct Table {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> rows;
};

// Cells that need quoting in some dialect or other, and some that none does.
Table random_table(std::mt19937_64& rng, bool wide_letters, bool plain) {
    static const char* cells[] = {"1",     "-7",     "2.5",        "true", "x",          "",
                                  "a,b",   "t\tu",   "s;t",        "p|q",  "say \"hi\"", "it's",
                                  "l\nm",  "c\r\nd", "\n#x",       "#y",   "//z",        "\xC3\xA9t\xC3\xA9",
                                  "\"q\"", "'q'",    "e \xC3\xBC", " "};
    static const char* plain_cells[] = {
        "1", "-7", "2.5", "true", "x", "", "say \"hi\"", "it's", "#y", "//z", "\xC3\xA9t\xC3\xA9", "'q'", " "};
    Table t;
    const std::size_t width = 1 + rng() % 4;
    for (std::size_t c = 0; c < width; ++c) t.names.push_back("h" + std::to_string(c));
    const std::size_t rows = rng() % 30;
    for (std::size_t r = 0; r < rows; ++r) {
        std::vector<std::string> row;
        for (std::size_t c = 0; c < width; ++c) {
            std::string cell = plain ? plain_cells[rng() % std::size(plain_cells)] : cells[rng() % std::size(cells)];
            if (wide_letters && rng() % 6 == 0) cell += "\xF0\x9F\x98\x80";  // outside the BMP
            row.push_back(cell);
        }
        // A record of one empty field is an empty line, which no dialect reads.
        if (width == 1 && row[0].empty()) row[0] = "0";
        t.rows.push_back(row);
    }
    return t;
}

struct Written {
    char separator = ',';
    std::optional<char> quote = '"';
    std::string comment;  // comment lines go between records when set
    std::string eol = "\n";
};

// A field as the dialect writes it: quoted where it holds a structural byte,
// begins with the quote or (first in its record) with the comment prefix.
std::string field_text(const std::string& cell, const Written& w, bool first) {
    const bool needs = cell.find_first_of(std::string("\r\n") + w.separator) != std::string::npos ||
                       (w.quote && cell.find(*w.quote) != std::string::npos) ||
                       (first && !w.comment.empty() && cell.starts_with(w.comment));
    if (!needs) return cell;
    EXPECT_TRUE(w.quote.has_value()) << "no dialect without quoting can write " << cell;
    std::string out(1, *w.quote);
    for (const char c : cell) {
        out += c;
        if (c == *w.quote) out += c;
    }
    out += *w.quote;
    return out;
}

std::string record_text(const std::vector<std::string>& fields, const Written& w) {
    std::string out;
    for (std::size_t c = 0; c < fields.size(); ++c) {
        if (c) out += w.separator;
        out += field_text(fields[c], w, c == 0);
    }
    return out + w.eol;
}

TEST(Dialects, OneTableInEveryDialectGivesTheSameBytes) {
    std::mt19937_64 rng(26);
    const Encoding encodings[] = {Encoding::Utf8, Encoding::Utf8Lossy, Encoding::Latin1, Encoding::Cp1252,
                                  Encoding::Utf16};
    const char* encoding_names[] = {"utf8", "utf8-lossy", "latin-1", "cp1252", "utf-16"};
    for (int round = 0; round < tavotest::rounds(300); ++round) {
        const int e = static_cast<int>(rng() % 5);
        const Encoding encoding = encodings[e];
        const bool no_quoting = rng() % 4 == 0;
        const Table table = random_table(rng, encoding == Encoding::Utf8 || encoding == Encoding::Utf16, no_quoting);
        const std::uint64_t chunk = 1 + rng() % 7;
        const std::uint64_t sample = rng() % 12;

        // The table as plain comma-separated UTF-8 with a header.
        std::string plain = record_text(table.names, Written{});
        for (const auto& row : table.rows) plain += record_text(row, Written{});
        ConversionOptions reference;
        reference.chunk_size = chunk;
        reference.sample_rows = sample;
        const std::string expected = in_memory(plain, reference);
        ASSERT_FALSE(expected.starts_with("error")) << expected;

        Written w;
        const char separators[] = {',', '\t', ';', '|'};
        w.separator = separators[rng() % 4];
        w.quote = no_quoting ? std::nullopt : std::optional<char>(rng() % 2 ? '"' : '\'');
        const char* eols[] = {"\n", "\r\n", "\r"};
        w.eol = eols[rng() % 3];
        // (Without quoting no first field could begin with "#" or "//".)
        if (rng() % 2) w.comment = no_quoting ? "%" : rng() % 2 ? "#" : "//";
        ConversionOptions options = reference;
        options.separator = std::string(1, w.separator);
        options.quote_char = w.quote ? std::optional<std::string>(std::string(1, *w.quote)) : std::nullopt;
        options.encoding = encoding_names[e];
        if (!w.comment.empty()) options.comment_prefix = w.comment;

        std::string text;
        if (encoding != Encoding::Latin1 && encoding != Encoding::Cp1252 && rng() % 3 == 0) text += "\xEF\xBB\xBF";
        // Lines to skip, which may hold anything but a line end (quotes too).
        const std::uint64_t skip = rng() % 3;
        for (std::uint64_t i = 0; i < skip; ++i) text += (i % 2 ? "title \"unclosed, ;|" : "") + w.eol;
        options.skip_rows = skip;
        const auto comment_lines = [&] {
            if (w.comment.empty()) return;
            while (rng() % 3 == 0) text += w.comment + (rng() % 2 ? " a \"quote, ;|\t" : "") + w.eol;
        };
        comment_lines();
        const int header = static_cast<int>(rng() % 3);  // 0: a header, 1: none, named, 2: none, numbered
        if (header == 0) {
            text += record_text(table.names, w);
        } else {
            options.has_header = false;
            if (header == 1) {
                options.column_names = table.names;
            } else {
                std::vector<std::string> numbered;
                for (std::size_t c = 0; c < table.names.size(); ++c) numbered.push_back("c" + std::to_string(c));
                options.column_names = numbered;
            }
        }
        for (const auto& row : table.rows) {
            comment_lines();
            text += record_text(row, w);
        }
        comment_lines();
        // Without a header an empty table has no width to name.
        if (header != 0 && table.rows.empty()) continue;
        const std::string doc = encoded(text, encoding, static_cast<int>(rng() % 3));

        std::string want = expected;
        if (header == 2) {
            // The same table under the names c0, c1, ...: convert that.
            std::string renamed;
            for (std::size_t c = 0; c < table.names.size(); ++c) renamed += (c ? ",c" : "c") + std::to_string(c);
            renamed += "\n" + plain.substr(plain.find('\n') + 1);
            want = in_memory(renamed, reference);
        }
        const std::string what = "encoding " + options.encoding + " separator " +
                                 ::testing::PrintToString(options.separator) + " header " + std::to_string(header) +
                                 " skip " + std::to_string(skip) + " comment " + w.comment + " document " +
                                 ::testing::PrintToString(doc);
        ASSERT_EQ(in_memory(doc, options), want) << what;
        ASSERT_EQ(streamed(doc, options, rng), want) << what;
    }
}

// Messy documents (invalid UTF-8, open quotes, comment prefixes cut short,
// lone CRs, a byte-order mark) under random options: the file pipeline, on
// any threads and in any pieces, gives exactly the in-memory result or
// failure; another encoding gives what its transcoded text gives as UTF-8.
TEST(Dialects, TheFilePipelineAgreesWithTheDocumentUnderEveryOption) {
    std::mt19937_64 rng(2026);
    static const std::string_view bits[] = {
        "a",  "1",    "2.5",      ",",    "\t",   ";",  "|",
        "\"", "'",    "\n",       "\r\n", "\r",   "#",  "//",
        "/",  "x\"y", "\xC3\xA9", "\xFF", "\xE9", "  ", std::string_view("\0\xD8", 2)};
    const char* encodings[] = {"utf8", "utf8-lossy", "latin-1", "cp1252", "utf-16"};
    for (int round = 0; round < tavotest::rounds(1500); ++round) {
        std::string doc = rng() % 8 == 0 ? "\xEF\xBB\xBF" : "";
        const std::size_t pieces = rng() % 120;
        for (std::size_t i = 0; i < pieces; ++i) doc += bits[rng() % std::size(bits)];
        ConversionOptions options;
        options.chunk_size = 1 + rng() % 5;
        options.sample_rows = rng() % 6;
        const char* separators[] = {",", "\t", ";", "|"};
        options.separator = separators[rng() % 4];
        const int quote = static_cast<int>(rng() % 3);
        options.quote_char = quote == 0   ? std::optional<std::string>("\"")
                             : quote == 1 ? std::optional<std::string>("'")
                                          : std::nullopt;
        options.has_header = rng() % 3 != 0;
        options.skip_rows = rng() % 3 == 0 ? rng() % 4 : 0;
        if (rng() % 2) options.comment_prefix = rng() % 2 ? "#" : "//";
        options.encoding = encodings[rng() % 5];
        // (Text that cannot be transcoded fails when it is read, which may be
        // before or after the names are checked: not both in one document.)
        if (rng() % 6 == 0 && options.encoding != "utf-16") {
            options.column_names = std::vector<std::string>(1 + rng() % 3, "n");
        }

        std::string expected = in_memory(doc, options);
        const auto kind = options.encoding_kind();
        if (kind != Encoding::Utf8) {
            // The same as the transcoded text read as UTF-8.
            const auto whole = tavo::encoding::transcode_whole(kind, doc);
            ConversionOptions as_utf8 = options;
            as_utf8.encoding = "utf8";
            ASSERT_EQ(expected, whole.error ? "error: " + whole.error->message() : in_memory(whole.text, as_utf8))
                << ::testing::PrintToString(doc);
        }
        for (int run = 0; run < 2; ++run) {
            ASSERT_EQ(streamed(doc, options, rng), expected)
                << "encoding " << options.encoding << " separator " << ::testing::PrintToString(options.separator)
                << " quote " << quote << " header " << options.has_header << " skip " << options.skip_rows
                << " comment " << options.comment_prefix.value_or("-") << " document " << ::testing::PrintToString(doc);
        }
    }
}

// A sample larger than a block, from a source that can be read again, is
// inferred a piece at a time and the rows read again from the start: without
// a header that start is the document's, its skipped lines and comments read
// again as well; from a source that cannot, the sample is held.
TEST(Dialects, LargeSamplesWithoutAHeaderAreReadAgainFromTheStart) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < tavotest::rounds(20); ++round) {
        std::string doc = round % 2 ? "\xEF\xBB\xBFtitle \"x\r\n" : "title\n";
        for (int i = 0; i < 1500; ++i) {
            if (rng() % 9 == 0) doc += "# note, \"open\n";
            doc += std::to_string(i) + ";" + (rng() % 5 ? "x" : "'a;\n# b'") + (rng() % 3 ? "\n" : "\r\n");
            if (round % 4 == 3 && i == 1400) doc += "\xFF;y\n";
        }
        ConversionOptions options;
        options.chunk_size = 1 + rng() % 50;
        options.sample_rows = round % 3 == 0 ? UINT64_MAX : 300 + rng() % 900;
        options.separator = ";";
        options.quote_char = "'";
        options.has_header = false;
        options.skip_rows = 1;
        options.comment_prefix = "#";
        const std::string expected = in_memory(doc, options);
        for (const bool rewindable : {true, false}) {
            FileConversionOptions file_options;
            static_cast<ConversionOptions&>(file_options) = options;
            file_options.threads = 3;
            file_options.piece_bytes = 300;
            file_options.read_bytes = 200;
            tavotest::MemorySource source(doc, rng());
            if (rewindable) source.allow_rewind();
            tavotest::MemorySink sink;
            auto outcome = tavo::files::convert_stream(source, sink, file_options);
            ASSERT_EQ(outcome ? sink.bytes() : "error: " + outcome.error().message, expected) << round;
            if (rewindable && options.sample_rows == UINT64_MAX && outcome) {
                EXPECT_EQ(source.rewinds(), 1);
            }
        }
    }
}

TEST(Dialects, BadOptionsAreRefusedBeforeAnythingIsRead) {
    struct Case {
        void (*set)(ConversionOptions&);
        const char* message;
    };
    const Case cases[] = {
        {[](ConversionOptions& o) { o.separator = ";;"; },
         "separator must be one ASCII character other than NUL, CR and LF"},
        {[](ConversionOptions& o) { o.separator = "\n"; },
         "separator must be one ASCII character other than NUL, CR and LF"},
        {[](ConversionOptions& o) { o.separator = "\xC3\xA9"; },
         "separator must be one ASCII character other than NUL, CR and LF"},
        {[](ConversionOptions& o) { o.quote_char = ""; },
         "quote_char must be one ASCII character other than NUL, CR and LF, or None"},
        {[](ConversionOptions& o) { o.quote_char = ","; }, "quote_char must differ from the separator"},
        {[](ConversionOptions& o) { o.comment_prefix = ""; },
         "comment_prefix must be a non-empty text without CR or LF, or None"},
        {[](ConversionOptions& o) { o.comment_prefix = "#\n"; },
         "comment_prefix must be a non-empty text without CR or LF, or None"},
        {[](ConversionOptions& o) { o.encoding = "utf-8"; },
         R"(encoding must be one of "utf8", "utf8-lossy", "latin-1", "cp1252", "utf-16", not "utf-8")"},
        {[](ConversionOptions& o) {
             o.column_names = std::vector<std::string>{"a", "b"};
         },
         "column_names has 2 names, but the table has 3 columns"},
        {[](ConversionOptions& o) {
             o.has_header = false;
             o.column_names = std::vector<std::string>{"a"};
         },
         "column_names has 1 name, but the table has 3 columns"},
    };
    // (A document the reader would refuse: the options fail first.)
    const std::string doc = "a,b,c\n1,2,\xFF\n";
    std::mt19937_64 rng(1);
    for (const Case& c : cases) {
        ConversionOptions options;
        c.set(options);
        EXPECT_EQ(in_memory(doc, options), std::string("error: ") + c.message);
        EXPECT_EQ(streamed(doc, options, rng), std::string("error: ") + c.message);
    }
}

TEST(Dialects, TranscodingFailuresAndPositionsInTheTranscodedText) {
    ConversionOptions utf16;
    utf16.encoding = "utf-16";
    std::mt19937_64 rng(5);
    // An odd byte count, and an unpaired surrogate, after a header.
    const std::string odd = std::string(
                                "a\0\n\0"
                                "1\0",
                                6) +
                            "\n";
    EXPECT_EQ(in_memory(odd, utf16), "error: invalid UTF-16 at byte 6: odd number of bytes");
    EXPECT_EQ(streamed(odd, utf16, rng), "error: invalid UTF-16 at byte 6: odd number of bytes");
    const std::string lone = std::string(
        "\xFF\xFE"
        "a\0\n\0\x3D\xD8"
        "1\0",
        10);
    EXPECT_EQ(in_memory(lone, utf16), "error: invalid UTF-16 at byte 6: unpaired surrogate 0xD83D");
    // cp1252: the five unassigned bytes are the C1 controls of their value,
    // which a String column holds as two bytes each; the reader counts bytes
    // of the UTF-8 text (0x80 is three bytes there: the euro sign).
    ConversionOptions cp1252;
    cp1252.encoding = "cp1252";
    ConversionOptions utf8;
    EXPECT_EQ(in_memory("h\n\x81\x8D\x8F\x90\x9D\x80\n", cp1252),
              in_memory("h\n\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\xE2\x82\xAC\n", utf8));
    // An error past transcoded text: line and byte count in the UTF-8 text.
    ConversionOptions lossy;
    lossy.encoding = "utf8-lossy";
    EXPECT_EQ(in_memory("h\n\xFF\n", lossy), in_memory("h\n\xEF\xBF\xBD\n", utf8));
}

}  // namespace
