// The whole conversion on generated documents, each checked by the shared
// conversion oracle (validator, reference reader, cell forms). A fixed seed
// keeps the run reproducible; it is the fuzz target's check without libFuzzer,
// so that every CTest run, the sanitizer build and valgrind exercise it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cpp/support/conversion_check.hpp"
#include "tests/cpp/support/hex.hpp"

namespace {

// Cell texts near every boundary of the forms, plus the dialect's own bytes.
const std::vector<std::string> kCells = {
    "", "0", "-0", "+5", "007", "2147483647", "-2147483648", "2147483648", "-2147483649",
    "9223372036854775807", "-9223372036854775808", "9223372036854775808", "1.5", ".5", "5.", "1e400",
    "-1e-400", "1E-05", "2.5e+3", "1e", "1.5.2", "nan", "-NaN", "Infinity", "-inf", "infinit",
    "true", "FALSE", " True ", "\xC2\xA0true\xE3\x80\x80", "\ttrue\n", "yes", "1,5", "abc", "  ",
    "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80", "a\"b", "\"", "\"\"", "\"x,y\"", "\"multi\nline\"",
    "\"q\"\"q\"", "\"open", "\"ab\"cd", std::string("\0", 1), "\r", "\xEF\xBB\xBF",
};
// Rarely: bytes that are not UTF-8.
const std::vector<std::string> kBad = {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80", "\x80"};
const std::vector<std::string> kEnds = {"\n", "\r", "\r\n", "\n\n", ""};

std::string generate(std::mt19937_64& rng) {
    auto pick = [&](const std::vector<std::string>& from) -> const std::string& { return from[rng() % from.size()]; };
    std::string doc;
    if (rng() % 10 == 0) doc += "\xEF\xBB\xBF";
    const int width = 1 + static_cast<int>(rng() % 5);
    const int records = static_cast<int>(rng() % 12);
    const bool poison = rng() % 6 == 0;
    for (int r = 0; r <= records; ++r) {
        // Ragged records: mostly the header's width, sometimes fewer or more.
        int fields = width;
        if (rng() % 4 == 0) fields = 1 + static_cast<int>(rng() % (width + 3));
        for (int f = 0; f < fields; ++f) {
            if (f) doc += ',';
            doc += pick(kCells);
            if (poison && rng() % 20 == 0) doc += pick(kBad);
        }
        doc += pick(kEnds);
    }
    return doc;
}

TEST(ConvertRobust, GeneratedDocumentsPassTheConversionOracle) {
    std::size_t documents = 4000;
    if (const char* n = std::getenv("TAVO_ROBUST_DOCUMENTS")) documents = std::strtoull(n, nullptr, 10);
    std::mt19937_64 rng(20261218);
    const std::uint64_t sizes[] = {1, 2, 3, 5, 7, 10000, UINT64_MAX};
    const std::uint64_t samples[] = {0, 1, 2, 4, 1000, UINT64_MAX};
    for (std::size_t i = 0; i < documents; ++i) {
        const std::string doc = generate(rng);
        const std::uint64_t chunk = sizes[rng() % std::size(sizes)];
        const std::uint64_t sample = samples[rng() % std::size(samples)];
        const std::string wrong = tavotest::check_conversion(doc, chunk, sample);
        ASSERT_TRUE(wrong.empty()) << wrong << "\n  document " << i << " (chunk_size " << chunk << ", sample_rows "
                                   << sample << "): "
                                   << tavotest::to_hex(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size());
    }
}

TEST(ConvertRobust, KnownEdgesPassTheConversionOracle) {
    struct Case {
        std::string_view hex;  // the document
        std::uint64_t chunk_size, sample_rows;
    };
    const Case cases[] = {
        {"", 10000, 1000},
        {"EF BB BF", 1, 1},
        {"61 2C 62 0A", 10000, 1000},                     // a header without data rows
        {"61 0A 31 0A", 10000, 1000},                     // one Int row
        {"61 0A 31 0A 78 0A", 10000, 1},                  // the second row invalid
        {"61 2C 62 0A 78 2C FF 0A", 10000, 1000},         // invalid UTF-8 in a data row
        {"61 2C FF 0A", 10000, 1000},                     // invalid UTF-8 in the header
        {"61 0A 31 0A 32 0A 33 0A", 3, 0},                // a full last slice, no sample
        {"61 0A 31 0A 32 0A 33 0A", 1, 2},
        {"61 0A 31 0A", 0, 1000},                         // chunk_size 0
        {"2C 2C 0A 0A 0A 31", UINT64_MAX, UINT64_MAX},    // empty names, ragged, extremes
    };
    for (const Case& c : cases) {
        const std::string doc = tavotest::hex_bytes(c.hex);
        EXPECT_EQ(tavotest::check_conversion(doc, c.chunk_size, c.sample_rows), "") << c.hex;
    }
}

}  // namespace
