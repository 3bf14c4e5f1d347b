// The transcoder against the interpreter's codecs: the tables under
// tests/data/encoding (written by make_tables.py there) give the UTF-8 of every
// byte of Latin-1 and Windows-1252, and the outputs and errors of lossy UTF-8
// and UTF-16 for edge and random inputs. Each case is transcoded whole, then
// streamed in windows cut at every point (every pair of points for short
// inputs) and into small output room; long documents built from the tables run
// the vector paths. Every call's writes are checked to stay inside its room.

#include <gtest/gtest.h>

#include "tests/cpp/support/test_rounds.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "src/encoding/transcoder.hpp"

namespace {

using tavo::encoding::Encoding;
using tavo::encoding::encoding_name;
using tavo::encoding::encoding_named;
using tavo::encoding::transcode_whole;
using tavo::encoding::TranscodeError;
using tavo::encoding::Transcoder;

std::string unhex(std::string_view text) {
    if (text == "-") return {};
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    }
    return out;
}

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return out.empty() ? "-" : out;
}

std::vector<std::vector<std::string>> read_table(const std::string& name) {
    std::ifstream in(std::string(TAVO_ENCODING_DATA_DIR) + "/" + name);
    EXPECT_TRUE(in) << "cannot open " << name;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::vector<std::string> row;
        std::string field;
        while (fields >> field) row.push_back(field);
        rows.push_back(row);
    }
    return rows;
}

// What a transcoding gives: the text, or the error it stopped at.
struct Outcome {
    std::string text;
    std::optional<TranscodeError> error;
};

std::string describe(const Outcome& o) { return o.error ? o.error->message() : hex(o.text); }

bool same(const Outcome& a, const Outcome& b) {
    if (a.error.has_value() != b.error.has_value()) return false;
    if (a.error) {
        return a.error->kind == b.error->kind && a.error->byte == b.error->byte && a.error->unit == b.error->unit;
    }
    return a.text == b.text;
}

// Whether the transcoders the tests make keep to the SSE2 loops: the suites
// of the encodings that have AVX2 loops run once with the processor's best
// loops and once with the baseline (UTF-16 has only the baseline).
bool g_baseline = false;

class Kernels : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { g_baseline = GetParam(); }
    void TearDown() override { g_baseline = false; }
};

std::string kernel_name(const testing::TestParamInfo<bool>& info) { return info.param ? "Baseline" : "Best"; }

Outcome whole(Encoding encoding, std::string_view input) {
    auto result = transcode_whole(encoding, input, g_baseline);
    return {std::move(result.text), result.error};
}

constexpr std::size_t kGuard = 64;
constexpr char kGuardByte = '\x5A';

// Feeds `input` in windows of the sizes `next_window()` gives (0 included),
// each into output room of `room_cap` bytes (0: as much as one call can
// write), calling again with the rest of a window whenever the room ran out.
template <class NextWindow>
Outcome stream(Encoding encoding, std::string_view input, NextWindow next_window, std::size_t room_cap) {
    Transcoder transcoder(encoding, g_baseline);
    Outcome out;
    std::string buffer;
    std::size_t pos = 0;
    bool first = true;
    while (first || pos < input.size()) {
        first = false;
        const std::size_t window = std::min<std::size_t>(next_window(), input.size() - pos);
        const char* p = input.data() + pos;
        std::size_t left = window;
        do {
            const std::size_t room = room_cap != 0 ? room_cap : Transcoder::max_output(encoding, left);
            buffer.assign(room + kGuard, kGuardByte);
            const auto step = transcoder.transcode(p, left, buffer.data(), room);
            if (step.failed) {
                out.error = transcoder.error();
                // The error stays.
                EXPECT_TRUE(transcoder.transcode(p, left, buffer.data(), room).failed);
                EXPECT_TRUE(transcoder.finish(buffer.data(), room + kGuard).failed);
                EXPECT_EQ(transcoder.error().byte, out.error->byte);
                return out;
            }
            EXPECT_EQ(buffer.find_first_not_of(kGuardByte, room), std::string::npos) << "wrote past its room";
            EXPECT_LE(step.produced, room);
            EXPECT_LE(step.consumed, left);
            if (room_cap == 0) {
                EXPECT_EQ(step.consumed, left) << "max_output was not enough room";
            }
            if (left > 0 && step.consumed == 0 && step.produced == 0) {
                ADD_FAILURE() << "no progress with " << room << " bytes of room";
                return out;
            }
            out.text.append(buffer.data(), step.produced);
            p += step.consumed;
            left -= step.consumed;
        } while (left > 0);
        pos += window;
    }
    EXPECT_EQ(transcoder.consumed_total(), input.size());
    buffer.assign(Transcoder::kMaxFinishOutput + kGuard, kGuardByte);
    const auto tail = transcoder.finish(buffer.data(), Transcoder::kMaxFinishOutput);
    if (tail.failed) {
        out.error = transcoder.error();
        return out;
    }
    EXPECT_EQ(buffer.find_first_not_of(kGuardByte, Transcoder::kMaxFinishOutput), std::string::npos);
    out.text.append(buffer.data(), tail.produced);
    return out;
}

// Windows cut at the given points of the input.
Outcome stream_cut(Encoding encoding, std::string_view input, std::vector<std::size_t> cuts, std::size_t room_cap = 0) {
    std::vector<std::size_t> sizes;
    std::size_t last = 0;
    for (std::size_t cut : cuts) {
        sizes.push_back(cut - last);
        last = cut;
    }
    sizes.push_back(input.size() - last);
    std::size_t k = 0;
    return stream(
        encoding, input, [&] { return k < sizes.size() ? sizes[k++] : input.size(); }, room_cap);
}

// Windows and room of random sizes.
Outcome stream_random(Encoding encoding, std::string_view input, std::mt19937_64& rng, std::size_t max_window,
                      std::size_t room_cap) {
    return stream(
        encoding, input, [&] { return std::size_t(rng() % (max_window + 1)); }, room_cap);
}

// Every way of streaming a short case, against its one-shot outcome.
void check_all_splits(Encoding encoding, std::string_view input, const Outcome& expected) {
    const std::size_t n = input.size();
    for (std::size_t a = 0; a <= n; ++a) {
        const Outcome one = stream_cut(encoding, input, {a});
        ASSERT_TRUE(same(one, expected)) << hex(input) << " cut at " << a << ": " << describe(one);
        if (n > 10) continue;
        for (std::size_t b = a; b <= n; ++b) {
            const Outcome two = stream_cut(encoding, input, {a, b});
            ASSERT_TRUE(same(two, expected)) << hex(input) << " cut at " << a << "," << b << ": " << describe(two);
        }
    }
    std::vector<std::size_t> every;
    for (std::size_t a = 1; a < n; ++a) every.push_back(a);
    for (std::size_t room : {std::size_t{0}, std::size_t{4}, std::size_t{5}}) {
        const Outcome bytewise = stream_cut(encoding, input, every, room);
        ASSERT_TRUE(same(bytewise, expected))
            << hex(input) << " byte by byte, room " << room << ": " << describe(bytewise);
    }
    const Outcome small_room = stream_cut(encoding, input, {}, 4);
    ASSERT_TRUE(same(small_room, expected)) << hex(input) << " in 4 bytes of room: " << describe(small_room);
}

TEST(EncodingNames, OnlyTheOptionsNames) {
    const std::pair<const char*, Encoding> names[] = {{"utf8", Encoding::Utf8},
                                                      {"utf8-lossy", Encoding::Utf8Lossy},
                                                      {"latin-1", Encoding::Latin1},
                                                      {"cp1252", Encoding::Cp1252},
                                                      {"utf-16", Encoding::Utf16}};
    for (const auto& [name, encoding] : names) {
        EXPECT_EQ(encoding_named(name), encoding) << name;
        EXPECT_EQ(encoding_name(encoding), name);
    }
    for (const char* other :
         {"", "UTF8", "utf-8", "latin1", "Latin-1", "windows-1252", "utf16", "utf-16le", "utf8 ", "ascii"}) {
        EXPECT_FALSE(encoding_named(other).has_value()) << other;
    }
}

// ---------------------------------------------------------------------------
// Latin-1 and Windows-1252

struct ByteTables {
    std::array<std::string, 256> latin1;
    std::array<std::string, 256> cp1252;
};

ByteTables byte_tables() {
    ByteTables t;
    const auto rows = read_table("single_byte.txt");
    EXPECT_EQ(rows.size(), 256u);
    for (const auto& row : rows) {
        const auto b = static_cast<std::size_t>(std::stoi(row.at(0), nullptr, 16));
        t.latin1.at(b) = unhex(row.at(1));
        t.cp1252.at(b) = unhex(row.at(2));
    }
    return t;
}

class SingleByte : public Kernels {};
INSTANTIATE_TEST_SUITE_P(Kernels, SingleByte, testing::Bool(), kernel_name);

TEST_P(SingleByte, EveryByteAsTheCodecsReadIt) {
    const ByteTables tables = byte_tables();
    for (unsigned b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        EXPECT_EQ(hex(whole(Encoding::Latin1, byte).text), hex(tables.latin1[b])) << "latin-1 byte " << b;
        EXPECT_EQ(hex(whole(Encoding::Cp1252, byte).text), hex(tables.cp1252[b])) << "cp1252 byte " << b;
    }
}

TEST_P(SingleByte, Cp1252UnassignedBytesAreTheirC1Controls) {
    // Written out, so that the table's rule for them shows here too.
    const std::pair<const char*, const char*> cases[] = {
        {"\x81", "\xC2\x81"}, {"\x8D", "\xC2\x8D"},     {"\x8F", "\xC2\x8F"}, {"\x90", "\xC2\x90"},
        {"\x9D", "\xC2\x9D"}, {"\x80", "\xE2\x82\xAC"}, {"\x9F", "\xC5\xB8"}, {"\xA0", "\xC2\xA0"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(hex(whole(Encoding::Cp1252, in).text), hex(out)) << hex(in);
}

// Long documents of ASCII runs and non-ASCII bytes at several densities, so
// that every branch of the vector loop runs: blocks all ASCII, halves all
// ASCII, groups with and without Windows-1252's 0x80..0x9F.
TEST_P(SingleByte, LongDocumentsMatchTheTableByteByByte) {
    const ByteTables tables = byte_tables();
    std::mt19937_64 rng(7);
    for (int round = 0; round < tavotest::rounds(40); ++round) {
        const double density = std::array<double, 5>{0.0, 0.01, 0.05, 0.3, 1.0}[round % 5];
        const bool c1_too = round % 2 == 0;
        std::string input;
        const std::size_t n = 1 + rng() % 20000;
        std::bernoulli_distribution high(density);
        for (std::size_t i = 0; i < n; ++i) {
            if (high(rng)) {
                input += static_cast<char>(c1_too ? 0x80 + rng() % 128 : 0xA0 + rng() % 96);
            } else {
                input += static_cast<char>(rng() % 128);
            }
        }
        for (Encoding encoding : {Encoding::Latin1, Encoding::Cp1252}) {
            const auto& table = encoding == Encoding::Latin1 ? tables.latin1 : tables.cp1252;
            std::string expected;
            for (unsigned char c : input) expected += table[c];
            const Outcome one = whole(encoding, input);
            ASSERT_EQ(one.text, expected) << encoding_name(encoding) << " round " << round;
            for (std::size_t room : {std::size_t{0}, std::size_t{4}, std::size_t{97}, std::size_t{1000}}) {
                const Outcome streamed = stream_random(encoding, input, rng, 300, room);
                ASSERT_EQ(streamed.text, expected) << encoding_name(encoding) << " round " << round << " room " << room;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Lossy UTF-8

class Utf8Lossy : public Kernels {};
INSTANTIATE_TEST_SUITE_P(Kernels, Utf8Lossy, testing::Bool(), kernel_name);

TEST_P(Utf8Lossy, EachCaseAsTheInterpreterReplaces) {
    const auto rows = read_table("utf8_lossy.txt");
    ASSERT_GT(rows.size(), 1000u);
    for (const auto& row : rows) {
        const std::string input = unhex(row.at(0));
        const Outcome expected{unhex(row.at(1)), std::nullopt};
        const Outcome one = whole(Encoding::Utf8Lossy, input);
        ASSERT_TRUE(same(one, expected)) << hex(input) << ": " << describe(one) << ", want " << row.at(1);
        check_all_splits(Encoding::Utf8Lossy, input, expected);
    }
}

TEST_P(Utf8Lossy, AByteOrderMarkStaysForTheReader) {
    EXPECT_EQ(whole(Encoding::Utf8Lossy,
                    "\xEF\xBB\xBF"
                    "a,b")
                  .text,
              "\xEF\xBB\xBF"
              "a,b");
}

// All the cases in one document, each followed by a line end (an ASCII byte
// ends any sequence, so the expected text is the outputs joined the same way),
// with long ASCII runs between some of them: the 4 KiB blocks of the vector
// check meet invalid sequences, sequences cut by a block's end and clean runs.
TEST_P(Utf8Lossy, LongDocumentOfAllCases) {
    const auto rows = read_table("utf8_lossy.txt");
    std::mt19937_64 rng(11);
    std::string input;
    std::string expected;
    for (const auto& row : rows) {
        if (rng() % 64 == 0) {
            const std::string run(rng() % 9000, 'x');
            input += run;
            expected += run;
        }
        if (rng() % 16 == 0) {
            // Well-formed text across a block boundary.
            const std::string text = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
            for (int k = 0; k < 600; ++k) {
                input += text;
                expected += text;
            }
        }
        input += unhex(row.at(0)) + "\n";
        expected += unhex(row.at(1)) + "\n";
    }
    ASSERT_EQ(hex(whole(Encoding::Utf8Lossy, input).text), hex(expected));
    for (std::size_t max_window : {std::size_t{7}, std::size_t{5000}, std::size_t{70000}}) {
        for (std::size_t room : {std::size_t{0}, std::size_t{4}, std::size_t{4099}}) {
            if (room == 4 && max_window > 7) continue;  // slow and no different
            const Outcome streamed = stream_random(Encoding::Utf8Lossy, input, rng, max_window, room);
            ASSERT_EQ(streamed.text, expected) << "windows up to " << max_window << ", room " << room;
        }
    }
}

// ---------------------------------------------------------------------------
// UTF-16

Outcome utf16_expected(const std::vector<std::string>& row) {
    if (row.at(1) != "error") return {unhex(row.at(1)), std::nullopt};
    TranscodeError error;
    error.byte = std::stoull(row.at(2));
    error.kind = row.at(3) == "odd" ? TranscodeError::Kind::OddByteCount : TranscodeError::Kind::UnpairedSurrogate;
    return {{}, error};
}

TEST(Utf16, EachCaseAsTheInterpreterDecodes) {
    const auto rows = read_table("utf16.txt");
    ASSERT_GT(rows.size(), 1000u);
    for (const auto& row : rows) {
        const std::string input = unhex(row.at(0));
        Outcome expected = utf16_expected(row);
        const Outcome one = whole(Encoding::Utf16, input);
        if (expected.error && one.error) expected.error->unit = one.error->unit;  // the table has no unit
        ASSERT_TRUE(same(one, expected)) << hex(input) << ": " << describe(one) << ", want " << describe(expected);
        check_all_splits(Encoding::Utf16, input, one);
    }
}

TEST(Utf16, ByteOrderAndErrors) {
    struct Case {
        const char* what;
        std::string input;
        std::string output;  // empty with an error
        const char* error;   // nullptr: none
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"no mark: little-endian", "a\0,\0b\0"s, "a,b", nullptr},
        {"little-endian mark",
         "\xFF\xFE"
         "a\0\xE9\0"s,
         "a\xC3\xA9", nullptr},
        {"big-endian mark", "\xFE\xFF\0a\x20\xAC"s, "a\xE2\x82\xAC", nullptr},
        {"a pair, then U+FFFE",
         "\x3D\xD8\x00\xDE"
         "\xFE\xFF"s,
         "\xF0\x9F\x98\x80\xEF\xBF\xBE", nullptr},
        {"a second mark is text",
         "\xFF\xFE\xFF\xFE"
         "a\0"s,
         "\xEF\xBB\xBF"
         "a",
         nullptr},
        {"only a mark", "\xFE\xFF"s, "", nullptr},
        {"lone low surrogate", "a\0\x00\xDC"s, "", "invalid UTF-16 at byte 2: unpaired surrogate 0xDC00"},
        {"high surrogate then text", "\xFE\xFF\xD8\x3D\0a"s, "", "invalid UTF-16 at byte 2: unpaired surrogate 0xD83D"},
        {"high surrogate at the end", "a\0\xFF\xDB"s, "", "invalid UTF-16 at byte 2: unpaired surrogate 0xDBFF"},
        {"high surrogate and one byte", "\x00\xD8\x41"s, "", "invalid UTF-16 at byte 0: unpaired surrogate 0xD800"},
        {"odd byte count", "a\0b"s, "", "invalid UTF-16 at byte 2: odd number of bytes"},
        {"one byte", "\xFF"s, "", "invalid UTF-16 at byte 0: odd number of bytes"},
        {"a mark and one byte", "\xFF\xFE\x41"s, "", "invalid UTF-16 at byte 2: odd number of bytes"},
    };
    for (const Case& c : cases) {
        const Outcome one = whole(Encoding::Utf16, c.input);
        if (c.error == nullptr) {
            EXPECT_FALSE(one.error.has_value()) << c.what << ": " << describe(one);
            EXPECT_EQ(hex(one.text), hex(c.output)) << c.what;
        } else {
            ASSERT_TRUE(one.error.has_value()) << c.what << ": " << describe(one);
            EXPECT_EQ(one.error->message(), c.error) << c.what;
        }
    }
}

std::string utf16_of(const std::vector<char32_t>& cps, bool big_endian) {
    std::string out;
    auto unit = [&](unsigned u) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += big_endian ? hi : lo;
        out += big_endian ? lo : hi;
    };
    for (char32_t cp : cps) {
        if (cp < 0x10000) {
            unit(cp);
        } else {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return out;
}

std::string utf8_of(const std::vector<char32_t>& cps) {
    std::string out;
    for (char32_t cp : cps) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Long documents, mostly ASCII (the vector path) with other code points among
// it, in both orders and with and without a mark; then the same with one
// faulty unit somewhere, whose byte offset must come out across the windows.
TEST(Utf16, LongDocuments) {
    std::mt19937_64 rng(16);
    for (int round = 0; round < tavotest::rounds(24); ++round) {
        const bool big_endian = round % 3 == 2;
        const bool mark = round % 3 != 0;
        std::vector<char32_t> cps;
        const std::size_t n = 1 + rng() % 30000;
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned r = rng() % 100;
            cps.push_back(r < 90   ? char32_t(rng() % 128)
                          : r < 95 ? char32_t(0x80 + rng() % (0xD800 - 0x80))
                          : r < 98 ? char32_t(0xE000 + rng() % 0x2000)
                                   : char32_t(0x10000 + rng() % 0x100000));
        }
        const std::string prefix = !mark ? "" : big_endian ? "\xFE\xFF" : "\xFF\xFE";
        const std::string input = prefix + utf16_of(cps, big_endian);
        const std::string expected = utf8_of(cps);
        ASSERT_EQ(whole(Encoding::Utf16, input).text, expected) << "round " << round;
        for (std::size_t room : {std::size_t{0}, std::size_t{5}, std::size_t{100}}) {
            const Outcome streamed = stream_random(Encoding::Utf16, input, rng, 200, room);
            ASSERT_FALSE(streamed.error.has_value()) << describe(streamed);
            ASSERT_EQ(streamed.text, expected) << "round " << round << " room " << room;
        }

        // A lone low surrogate at a unit boundary.
        const std::size_t at = prefix.size() + 2 * (rng() % ((input.size() - prefix.size()) / 2 + 1));
        std::string faulty = input;
        faulty.insert(at, big_endian ? std::string("\xDC\x01", 2) : std::string("\x01\xDC", 2));
        const Outcome broken = stream_random(Encoding::Utf16, faulty, rng, 500, 0);
        ASSERT_TRUE(broken.error.has_value()) << "round " << round;
        // The insertion may have split a pair, whose high half then errs first.
        const bool split_pair = at >= prefix.size() + 2 &&
                                (static_cast<unsigned char>(faulty[at - (big_endian ? 2 : 1)]) & 0xFC) == 0xD8;
        EXPECT_EQ(broken.error->byte, split_pair ? at - 2 : at) << "round " << round;
        EXPECT_EQ(broken.error->kind, TranscodeError::Kind::UnpairedSurrogate);
    }
}

// The pass-through of "utf8": bytes as they are, in any windows.

TEST(Utf8, CopiesBytesAsTheyAre) {
    const std::string input = "a,\xC3\xA9\xFF\n";
    EXPECT_EQ(whole(Encoding::Utf8, input).text, input);
    EXPECT_EQ(stream_cut(Encoding::Utf8, input, {1, 3}, 4).text, input);
}

}  // namespace
