// The three cell text forms: boolean, integer (32 and 64 bits) and decimal text,
// with exact bit patterns for the decimal conversions.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "src/text/text_forms.hpp"
#include "src/text/read_around_forms_ssse3.hpp"

namespace {

using tavo::text::parse_bool;
using tavo::text::parse_decimal_double;
using tavo::text::parse_decimal_float;
using tavo::text::parse_int32;
using tavo::text::parse_int64;

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// ---------------------------------------------------------------------------
// Boolean text

struct BoolCase {
    std::string text;
    std::optional<bool> expected;
};

TEST(ParseBool, Table) {
    const std::vector<BoolCase> cases = {
        {"true", true},
        {"false", false},
        {"TRUE", true},
        {"True", true},
        {"fAlSe", false},
        {" false", false},
        {"true\t", true},
        {" \t\n\v\f\rtrue\r\n", true},
        // Every multi-byte White_Space character, leading and trailing.
        {"\xC2\x85true", true},              // U+0085
        {"true\xC2\x85", true},
        {"\xC2\xA0true\xC2\xA0", true},      // U+00A0
        {"\xE1\x9A\x80" "false", false},     // U+1680
        {"false\xE1\x9A\x80", false},
        {"\xE2\x80\x80true\xE2\x80\x80", true},  // U+2000
        {"\xE2\x80\x85true\xE2\x80\x85", true},  // U+2005
        {"\xE2\x80\x8Atrue\xE2\x80\x8A", true},  // U+200A
        {"\xE2\x80\xA8true\xE2\x80\xA8", true},  // U+2028
        {"\xE2\x80\xA9true\xE2\x80\xA9", true},  // U+2029
        {"\xE2\x80\xAFtrue\xE2\x80\xAF", true},  // U+202F
        {"\xE2\x81\x9Ftrue\xE2\x81\x9F", true},  // U+205F
        {"\xE3\x80\x80true\xE3\x80\x80", true},  // U+3000
        {"\xE3\x80\x80\xC2\xA0 \xE2\x80\x83TRUE\t\xE2\x80\xA9\xC2\x85", true},
        // Neighbours of the White_Space set are not trimmed.
        {"\xE2\x80\x8Btrue", std::nullopt},  // U+200B zero width space
        {"true\xE2\x80\x8B", std::nullopt},
        {"\xE2\x80\xAAtrue", std::nullopt},  // U+202A
        {"\xE2\x81\xA0true", std::nullopt},  // U+2060 word joiner
        {"\xEF\xBB\xBFtrue", std::nullopt},  // U+FEFF
        {"\xC2\x84true", std::nullopt},      // U+0084
        {"\x1Ftrue", std::nullopt},
        {"\x08true", std::nullopt},
        {"\xE1\x9A\x81true", std::nullopt},
        {"\xE3\x80\x81true", std::nullopt},
        // White space inside stays.
        {"tr ue", std::nullopt},
        {"t rue", std::nullopt},
        {"fal\xC2\xA0se", std::nullopt},
        // Not boolean texts.
        {"", std::nullopt},
        {" ", std::nullopt},
        {"\xE3\x80\x80", std::nullopt},
        {"1", std::nullopt},
        {"0", std::nullopt},
        {"yes", std::nullopt},
        {"no", std::nullopt},
        {"t", std::nullopt},
        {"f", std::nullopt},
        {"on", std::nullopt},
        {"off", std::nullopt},
        {"truee", std::nullopt},
        {"tru", std::nullopt},
        {"falsee", std::nullopt},
        {"\"true\"", std::nullopt},
        // Case folding is ASCII only: the characters that fold with |0x20 but are
        // not letters, and non-ASCII look-alikes, do not match.
        {"\x14rue", std::nullopt},   // 0x14 | 0x20 == 0x34, not 't'
        {"tru\x05", std::nullopt},
        {"TRU\xC3\x89", std::nullopt},  // TRUÉ
        {"tru\xC3\xA9", std::nullopt},  // trué
        {"\xC5\xA3rue", std::nullopt},  // ţrue
        {"fa\xC5\x82se", std::nullopt},
        {"\xE2\x84\xAArue", std::nullopt},  // Kelvin sign, not a letter for us
        {std::string("true\0", 5), std::nullopt},
    };
    for (const BoolCase& c : cases) {
        EXPECT_EQ(parse_bool(c.text), c.expected) << '"' << c.text << '"';
    }
}

// ---------------------------------------------------------------------------
// Integer text

struct IntCase {
    std::string text;
    std::optional<std::int32_t> as32;
    std::optional<std::int64_t> as64;
};

constexpr std::int64_t kMin64 = INT64_MIN;

TEST(ParseInteger, Table) {
    const std::string zeros(1000, '0');
    const std::vector<IntCase> cases = {
        {"0", 0, 0},
        {"-0", 0, 0},
        {"+0", 0, 0},
        {"5", 5, 5},
        {"+5", 5, 5},
        {"-5", -5, -5},
        {"007", 7, 7},
        {"-007", -7, -7},
        {"12345678", 12345678, 12345678},
        {"123456789", 123456789, 123456789},
        {"1234567890", 1234567890, 1234567890},
        {"2147483647", 2147483647, 2147483647},
        {"+2147483647", 2147483647, 2147483647},
        {"-2147483647", -2147483647, -2147483647},
        {"-2147483648", INT32_MIN, -2147483648LL},
        {"2147483648", std::nullopt, 2147483648LL},
        {"-2147483649", std::nullopt, -2147483649LL},
        {"4294967296", std::nullopt, 4294967296LL},
        {"9999999999", std::nullopt, 9999999999LL},
        {"10000000000", std::nullopt, 10000000000LL},
        {"00000000002147483647", 2147483647, 2147483647},
        {"-00000000002147483648", INT32_MIN, -2147483648LL},
        {"9223372036854775807", std::nullopt, INT64_MAX},
        {"-9223372036854775807", std::nullopt, -INT64_MAX},
        {"-9223372036854775808", std::nullopt, kMin64},
        {"9223372036854775808", std::nullopt, std::nullopt},
        {"-9223372036854775809", std::nullopt, std::nullopt},
        {"9999999999999999999", std::nullopt, std::nullopt},
        {"18446744073709551615", std::nullopt, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
        {"0009223372036854775807", std::nullopt, INT64_MAX},
        {zeros + "1", 1, 1},
        {"-" + zeros + "1", -1, -1},
        {zeros, 0, 0},
        {zeros + "9223372036854775807", std::nullopt, INT64_MAX},
        {zeros + "9223372036854775808", std::nullopt, std::nullopt},
        {zeros + "x", std::nullopt, std::nullopt},
        {zeros + "12345678x", std::nullopt, std::nullopt},
        // Not integer texts.
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"+-5", std::nullopt, std::nullopt},
        {"--5", std::nullopt, std::nullopt},
        {"++5", std::nullopt, std::nullopt},
        {"5-", std::nullopt, std::nullopt},
        {" 5", std::nullopt, std::nullopt},
        {"5 ", std::nullopt, std::nullopt},
        {"5.0", std::nullopt, std::nullopt},
        {"5.", std::nullopt, std::nullopt},
        {"1_000", std::nullopt, std::nullopt},
        {"1,000", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"1234567/", std::nullopt, std::nullopt},  // '/' and ':' flank the digits
        {"1234567:", std::nullopt, std::nullopt},
        {"12345678/", std::nullopt, std::nullopt},
        {"/12345678", std::nullopt, std::nullopt},
        {"1234:678", std::nullopt, std::nullopt},
        {"123\xC3\xA9" "5678", std::nullopt, std::nullopt},
        {"\xD9\xA3", std::nullopt, std::nullopt},  // ARABIC-INDIC DIGIT THREE
        {std::string("12\0", 3), std::nullopt, std::nullopt},
    };
    for (const IntCase& c : cases) {
        EXPECT_EQ(parse_int32(c.text), c.as32) << '"' << c.text << '"';
        EXPECT_EQ(parse_int64(c.text), c.as64) << '"' << c.text << '"';
    }
}

// Every length from 1 to 19 digits, with every digit value at every position,
// against a plain digit-by-digit reference.
TEST(ParseInteger, EveryLengthAndDigitPosition) {
    for (std::size_t len = 1; len <= 19; ++len) {
        for (std::size_t pos = 0; pos < len; ++pos) {
            for (char d = '0'; d <= '9'; ++d) {
                std::string text(len, '1');
                text[pos] = d;
                std::uint64_t expected = 0;
                for (char c : text) expected = expected * 10 + static_cast<std::uint64_t>(c - '0');
                const auto v = parse_int64(text);
                ASSERT_TRUE(v.has_value()) << text;
                EXPECT_EQ(static_cast<std::uint64_t>(*v), expected) << text;
                const auto n = parse_int64("-" + text);
                ASSERT_TRUE(n.has_value()) << text;
                EXPECT_EQ(*n, -static_cast<std::int64_t>(expected)) << text;
            }
        }
    }
}

// A non-digit byte at any position of any length is refused.
TEST(ParseInteger, NonDigitAnywhere) {
    for (std::size_t len = 1; len <= 20; ++len) {
        for (std::size_t pos = 0; pos < len; ++pos) {
            for (int b : {0x00, 0x2F, 0x3A, 0x20, 0x2E, 0x65, 0x80, 0xB0, 0xFF}) {
                std::string text(len, '3');
                text[pos] = static_cast<char>(b);
                EXPECT_FALSE(parse_int64(text).has_value()) << len << ' ' << pos << ' ' << b;
                EXPECT_FALSE(parse_int32(text).has_value()) << len << ' ' << pos << ' ' << b;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Decimal text: the grammar

TEST(ParseDecimal, GrammarAccepts) {
    for (const char* text :
         {"5",       "5.",       ".5",         "0005.500", "1e5",       "1E-05",     "2.5e+3",
          "+5",      "-5",       "+.5",        "-5.",      "0",         "-0",        "+0.0e0",
          "inf",     "INF",      "-inf",       "+Inf",     "infinity",  "Infinity",  "-INFINITY",
          "iNfInItY", "nan",     "NaN",        "-nan",     "+NAN",      "1e400",     "1e-400",
          "00",      "0.",       ".0",         "1.5e0001", "9223372036854775808", "1e+0",
          "123456789012345678901234567890"}) {
        EXPECT_TRUE(parse_decimal_double(text).has_value()) << text;
        EXPECT_TRUE(parse_decimal_float(text).has_value()) << text;
    }
}

TEST(ParseDecimal, GrammarRefuses) {
    for (const char* text :
         {"",       "+",       "-",        ".",        "+.",     "-.",     "e5",     ".e5",
          "1e",     "1e+",     "1e-",      "1.5.2",    "1,5",    "1_000",  "0x10",   "0X1p3",
          "1e5.5",  "1e5e5",   "--5",      "+-5",      "++5",    " 5",     "5 ",     "5\t",
          "nan(1)", "nan()",   "infinit",  "in",       "infinityy", "infx", "na",    "nann",
          "inf5",   "5inf",    "i",        "+i",       "-nan(0x1)", "1d5",  "1.0f",   "abc",
          "1e 5",   "1 e5",    "1.e",      ".e",       "e",      "E",      "1E+-5",  "5-",
          "\xD9\xA3", "1\xC2\xA0"}) {
        EXPECT_FALSE(parse_decimal_double(text).has_value()) << text;
        EXPECT_FALSE(parse_decimal_float(text).has_value()) << text;
    }
    EXPECT_FALSE(parse_decimal_double(std::string_view("5\0", 2)).has_value());
}

// A plain byte-by-byte reading of the decimal grammar (numbers only, no
// "inf"/"nan"), the reference for the word-at-a-time scan.
bool reference_is_decimal_number(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i == t.size()) return true;
    if (t[i] != 'e' && t[i] != 'E') return false;
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exponent_digits;
    return exponent_digits > 0 && i == t.size();
}

// Texts drawn from the bytes of decimal numbers and a few others, at every
// length around the 8-byte words the scan reads (runs ending at each position
// of a word, short tails, a non-digit right after a full word): accepted
// exactly when the reference grammar accepts them, with strtod's value. Each
// text is copied into a buffer of its exact size so that AddressSanitizer sees
// any read past its end.
TEST(ParseDecimal, WordScanAgreesWithReferenceOnGeneratedTexts) {
    std::mt19937_64 rng(2024);
    const std::string alphabet = "0123456789012345678901234567890123456789..eE+-x \x80";
    std::size_t accepted = 0;
    for (int round = 0; round < 300000; ++round) {
        const std::size_t len = rng() % 28;
        std::string text;
        for (std::size_t i = 0; i < len; ++i) {
            // Mostly digits, so that long runs and valid texts are common.
            text.push_back(rng() % 3 != 0 ? static_cast<char>('0' + rng() % 10)
                                          : alphabet[rng() % alphabet.size()]);
        }
        std::vector<char> exact(text.begin(), text.end());
        const std::string_view view(exact.data(), exact.size());
        const bool expected = reference_is_decimal_number(text);
        const auto d = parse_decimal_double(view);
        const auto f = parse_decimal_float(view);
        ASSERT_EQ(d.has_value(), expected) << text;
        ASSERT_EQ(f.has_value(), expected) << text;
        if (!expected) continue;
        ++accepted;
        const std::string c_text = text[0] == '+' ? text.substr(1) : text;
        ASSERT_EQ(bits(*d), bits(std::strtod(c_text.c_str(), nullptr))) << text;
        ASSERT_EQ(bits(*f), bits(std::strtof(c_text.c_str(), nullptr))) << text;
    }
    EXPECT_GT(accepted, 10000u);
}

// Hands `check` each read-around form with the digits converted by vector
// steps, where the processor has SSSE3, with the view-bound form it must agree
// with and the element both start from.
template <class Check>
void for_each_vector_read_around_form(Check&& check) {
#if TAVO_HAVE_SSSE3_FORMS
    using namespace tavo::text::detail;
    if (!tavo::text::has_ssse3()) return;
    check(std::int32_t{-12345},
          [](std::string_view t, std::int32_t& v) { return parse_integer_into<std::int32_t, 10>(t, v); },
          [](std::string_view t, std::int32_t& v) TAVO_TARGET_SSSE3 { return parse_integer_ahead_ssse3<std::int32_t, 10>(t, v); });
    check(std::int64_t{-12345},
          [](std::string_view t, std::int64_t& v) { return parse_integer_into<std::int64_t, 19>(t, v); },
          [](std::string_view t, std::int64_t& v) TAVO_TARGET_SSSE3 { return parse_integer_ahead_ssse3<std::int64_t, 19>(t, v); });
    check(-7.25, [](std::string_view t, double& v) { return parse_decimal_into(t, v); },
          [](std::string_view t, double& v) TAVO_TARGET_SSSE3 { return parse_decimal_ahead_ssse3(t, v); });
    check(-7.25f, [](std::string_view t, float& v) { return parse_decimal_into(t, v); },
          [](std::string_view t, float& v) TAVO_TARGET_SSSE3 { return parse_decimal_ahead_ssse3(t, v); });
#else
    (void)check;
#endif
}

// The forms that read around a cell (for cells inside the document), scalar
// and vector, give exactly what the forms that stay inside the view give: the
// same verdict, the same bits, and the element untouched when they refuse.
// Each text sits between bytes that look like more number text (digits,
// points, exponent letters), so a mask or run that strays past the cell shows.
TEST(ParseAhead, AgreesWithTheViewBoundForms) {
    using tavo::text::detail::kReadAhead;
    using tavo::text::detail::kReadBehind;
    std::mt19937_64 rng(77);
    const std::string alphabet = "0123456789..eE+-x nNaIiF\xC3";
    const std::string neighbours = "0123456789.eE+-,";
    const std::vector<std::string> shapes = {"", "-", "+", ".", "e5", "1e", "1e+", "-0", "0.0", "1.", ".5", "nan",
                                             "-inf", "Infinity", "1e308", "1e309", "2.2250738585072014e-308",
                                             "9007199254740993", "123456789012345678", "1234567890123456789",
                                             "12345678901234567890", "0000000000000000000001", "1.5e-400",
                                             "3.4028235e38", "-2147483648", "2147483648", "9223372036854775807",
                                             "-9223372036854775809", "0.0000000000000000001", "N/A", "NaN",
                                             "-iNf", "INFINITY", "+infinitY", "infinit", "infinitx", "nan(1)",
                                             "1e-", "1E+", "--1", " 2.0", "+-1", "-.", "inF", "nAn"};
    std::size_t agreed_valid = 0;
    for (int round = 0; round < 400000; ++round) {
        std::string text;
        if (round < static_cast<int>(shapes.size())) {
            text = shapes[static_cast<std::size_t>(round)];
        } else {
            const std::size_t len = rng() % 36;
            for (std::size_t i = 0; i < len; ++i) {
                text.push_back(rng() % 3 != 0 ? static_cast<char>('0' + rng() % 10)
                                              : alphabet[rng() % alphabet.size()]);
            }
        }
        std::string buffer;
        for (std::size_t i = 0; i < kReadBehind; ++i) buffer.push_back(neighbours[rng() % neighbours.size()]);
        buffer += text;
        for (std::size_t i = 0; i < kReadAhead; ++i) buffer.push_back(neighbours[rng() % neighbours.size()]);
        const std::string_view cell(buffer.data() + kReadBehind, text.size());

        auto check = [&](auto sentinel, auto general, auto ahead) {
            auto a = sentinel;
            auto b = sentinel;
            const bool ga = general(cell, a);
            const bool gb = ahead(cell, b);
            ASSERT_EQ(ga, gb) << '"' << text << '"';
            ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << '"' << text << '"';
            agreed_valid += ga;
        };
        using namespace tavo::text::detail;
        check(std::int32_t{-12345},
              [](std::string_view t, std::int32_t& v) { return parse_integer_into<std::int32_t, 10>(t, v); },
              [](std::string_view t, std::int32_t& v) { return parse_integer_ahead<std::int32_t, 10>(t, v); });
        check(std::int64_t{-12345},
              [](std::string_view t, std::int64_t& v) { return parse_integer_into<std::int64_t, 19>(t, v); },
              [](std::string_view t, std::int64_t& v) { return parse_integer_ahead<std::int64_t, 19>(t, v); });
        check(-7.25, [](std::string_view t, double& v) { return parse_decimal_into(t, v); },
              [](std::string_view t, double& v) { return parse_decimal_ahead(t, v); });
        check(-7.25f, [](std::string_view t, float& v) { return parse_decimal_into(t, v); },
              [](std::string_view t, float& v) { return parse_decimal_ahead(t, v); });
        for_each_vector_read_around_form(check);
    }
    EXPECT_GT(agreed_valid, 100000u);
}

// The read-around forms against the view-bound ones on every shape of number
// text up to 40 bytes: sign, integer run, point, fraction run, and an
// exponent with its own sign and one to four digits, each run at every length
// that fits; the digits random, all nines, or led by zeros (so mantissas
// near 2^53 and 2^64, overflow and underflow all come up), and each once
// more with one byte changed. Each text sits between number-like bytes.
TEST(ParseAhead, AgreesWithTheViewBoundFormsOnEveryShape) {
    using namespace tavo::text::detail;
    // Eisel-Lemire inline as the column loops take it, where the build has it.
#if defined(TAVO_HAVE_FAST_FLOAT)
    using Lemire = InlineLemire;
#else
    using Lemire = OutOfLineLemire;
#endif
    std::mt19937_64 rng(1234);
    const std::string neighbours = "0123456789.eE+-";
    auto digits = [&](std::size_t n, int style) {
        std::string d;
        for (std::size_t i = 0; i < n; ++i) {
            const char random = static_cast<char>('0' + rng() % 10);
            d.push_back(style == 1 ? '9' : style == 2 && i + 2 < n ? '0' : random);
        }
        return d;
    };
    std::vector<std::string> texts;
    for (const char* sign : {"", "-", "+"}) {
        for (std::size_t int_len = 0; int_len <= 25; ++int_len) {
            for (int point = 0; point <= 1; ++point) {
                for (std::size_t frac_len = 0; frac_len <= (point ? 25u : 0u); ++frac_len) {
                    for (int exponent = 0; exponent <= 5; ++exponent) {
                        for (int style = 0; style <= 2; ++style) {
                            std::string t = sign;
                            t += digits(int_len, style);
                            if (point) {
                                t += '.';
                                t += digits(frac_len, style);
                            }
                            if (exponent > 0) {
                                // "e" alone, then one to four digits.
                                t += rng() % 2 ? 'e' : 'E';
                                t += std::array<const char*, 3>{"", "+", "-"}[rng() % 3];
                                t += digits(static_cast<std::size_t>(exponent - 1), 0);
                            }
                            if (t.size() > 40) continue;
                            texts.push_back(t);
                            // And with one byte made another text byte, mostly refused.
                            if (!t.empty()) {
                                t[rng() % t.size()] = std::string_view("x.eE+- \x80")[rng() % 9];
                                texts.push_back(t);
                            }
                        }
                    }
                }
            }
        }
    }
    std::size_t valid = 0;
    for (const std::string& text : texts) {
        const std::size_t offset = rng() % 8;
        std::string buffer;
        for (std::size_t i = 0; i < kReadBehind + offset; ++i) buffer.push_back(neighbours[rng() % neighbours.size()]);
        buffer += text;
        for (std::size_t i = 0; i < kReadAhead; ++i) buffer.push_back(neighbours[rng() % neighbours.size()]);
        const std::string_view cell(buffer.data() + kReadBehind + offset, text.size());
        auto check = [&](auto sentinel, auto general, auto ahead) {
            auto a = sentinel;
            auto b = sentinel;
            const bool ga = general(cell, a);
            ASSERT_EQ(ga, ahead(cell, b)) << '"' << text << '"';
            ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << '"' << text << '"';
            valid += ga;
        };
        check(-7.25, [](std::string_view t, double& v) { return parse_decimal_into(t, v); },
              [](std::string_view t, double& v) { return parse_decimal_ahead(t, v); });
        check(-7.25f, [](std::string_view t, float& v) { return parse_decimal_into(t, v); },
              [](std::string_view t, float& v) { return parse_decimal_ahead(t, v); });
#if TAVO_HAVE_SSSE3_FORMS
        if (!tavo::text::has_ssse3()) continue;
        for_each_vector_read_around_form(check);
        check(-7.25, [](std::string_view t, double& v) { return parse_decimal_into(t, v); },
              [](std::string_view t, double& v) TAVO_TARGET_SSSE3 { return parse_decimal_ahead_ssse3<Lemire>(t, v); });
        check(-7.25f, [](std::string_view t, float& v) { return parse_decimal_into(t, v); },
              [](std::string_view t, float& v) TAVO_TARGET_SSSE3 { return parse_decimal_ahead_ssse3<Lemire>(t, v); });
#endif
    }
    EXPECT_GT(valid, texts.size() / 2);
}

// Every integer text is a decimal text, denoting the same number.
TEST(ParseDecimal, IntegerTextsAreDecimalTexts) {
    for (const char* text : {"0", "-0", "+5", "007", "2147483648", "-9223372036854775808",
                             "9007199254740993", "123456789012345678901234567890"}) {
        const auto d = parse_decimal_double(text);
        ASSERT_TRUE(d.has_value()) << text;
        EXPECT_EQ(*d, std::strtod(text, nullptr)) << text;
    }
}

// ---------------------------------------------------------------------------
// Decimal text: exact bit patterns

struct DoubleBits {
    std::string text;
    std::uint64_t expected;
};

TEST(ParseDecimal, DoubleBitPatterns) {
    const std::string many_nines(5000, '9');
    const std::string many_zeros(5000, '0');
    const std::vector<DoubleBits> cases = {
        {"0", 0x0000000000000000ULL},
        {"-0", 0x8000000000000000ULL},
        {"-0.0e-999", 0x8000000000000000ULL},
        {"+0", 0x0000000000000000ULL},
        {"1", 0x3FF0000000000000ULL},
        {"-1", 0xBFF0000000000000ULL},
        {"0.1", 0x3FB999999999999AULL},
        {"-2.5", 0xC004000000000000ULL},
        {"nan", 0x7FF8000000000000ULL},
        {"NaN", 0x7FF8000000000000ULL},
        {"+nan", 0x7FF8000000000000ULL},
        {"-nan", 0xFFF8000000000000ULL},
        {"-NAN", 0xFFF8000000000000ULL},
        {"inf", 0x7FF0000000000000ULL},
        {"Infinity", 0x7FF0000000000000ULL},
        {"-inf", 0xFFF0000000000000ULL},
        {"-Infinity", 0xFFF0000000000000ULL},
        // Largest finite double and the boundary to infinity: the halfway point
        // 1.797693134862315807937e308 rounds to even, which is infinity.
        {"1.7976931348623157e308", 0x7FEFFFFFFFFFFFFFULL},
        {"-1.7976931348623157e308", 0xFFEFFFFFFFFFFFFFULL},
        {"1.7976931348623158e308", 0x7FEFFFFFFFFFFFFFULL},
        {"1.7976931348623158079e308", 0x7FEFFFFFFFFFFFFFULL},
        {"1.797693134862315807937289714053e308", 0x7FEFFFFFFFFFFFFFULL},
        {"1.797693134862315807937289714054e308", 0x7FF0000000000000ULL},
        {"1.7976931348623159e308", 0x7FF0000000000000ULL},
        {"-1.7976931348623159e308", 0xFFF0000000000000ULL},
        {"1e309", 0x7FF0000000000000ULL},
        {"1e400", 0x7FF0000000000000ULL},
        {"-1e400", 0xFFF0000000000000ULL},
        // Smallest normal and the subnormals.
        {"2.2250738585072014e-308", 0x0010000000000000ULL},
        {"2.2250738585072011e-308", 0x000FFFFFFFFFFFFFULL},
        {"4.9406564584124654e-324", 0x0000000000000001ULL},
        {"5e-324", 0x0000000000000001ULL},
        {"-5e-324", 0x8000000000000001ULL},
        {"1e-323", 0x0000000000000002ULL},
        // Half the smallest subnormal is 2.4703282292062327208...e-324: a tie
        // rounds to even (zero), anything above rounds up.
        {"2.4703282292062328e-324", 0x0000000000000001ULL},
        {"2.4703282292062327e-324", 0x0000000000000000ULL},
        {"-2.4703282292062327e-324", 0x8000000000000000ULL},
        {"-2.4703282292062328e-324", 0x8000000000000001ULL},
        {"2.4703282292062327208828439643411068618252990130716238221279284125033775363510437593264991818081799618989828234772285886546332835517796989819938739800539093906315035659515570226392290858392449105184435931802849936536152500319370457678249219365623669863658480757001585769269903706311928279558551332927834338409351978015531246597263579574622766465272827220056374006485499977096599470454020828166226237857393450736339007967761930577506740176324673600968951340535537458516661134223766678604162159680461914467291840300530057530849048765391711386591646239524912623653881879636239373280423891018672348497668235089863388587925628302755995657524455507255189313690836254779186948667994968324049705821028513185451396213837722826145437693412532098591327667236328125e-324",
         0x0000000000000000ULL},
        {"2.4703282292062327208828439643411068618252990130716238221279284125033775363510437593264991818081799618989828234772285886546332835517796989819938739800539093906315035659515570226392290858392449105184435931802849936536152500319370457678249219365623669863658480757001585769269903706311928279558551332927834338409351978015531246597263579574622766465272827220056374006485499977096599470454020828166226237857393450736339007967761930577506740176324673600968951340535537458516661134223766678604162159680461914467291840300530057530849048765391711386591646239524912623653881879636239373280423891018672348497668235089863388587925628302755995657524455507255189313690836254779186948667994968324049705821028513185451396213837722826145437693412532098591327667236328125000000000000000000000000000000001e-324",
         0x0000000000000001ULL},
        {"1e-324", 0x0000000000000000ULL},
        {"1e-400", 0x0000000000000000ULL},
        {"-1e-400", 0x8000000000000000ULL},
        // Exponents of any length saturate.
        {"1e99999999999999999999999999999999", 0x7FF0000000000000ULL},
        {"-1e99999999999999999999999999999999", 0xFFF0000000000000ULL},
        {"1e-99999999999999999999999999999999", 0x0000000000000000ULL},
        {"-1e-99999999999999999999999999999999", 0x8000000000000000ULL},
        {"0e99999999999999999999999999999999", 0x0000000000000000ULL},
        {"1e-2147483649", 0x0000000000000000ULL},
        {"1e2147483648", 0x7FF0000000000000ULL},
        {"1e0000000000000000000000000000000001", 0x4024000000000000ULL},
        // Very long mantissas: 5000 nines is 1e5000 less a little.
        {many_nines, 0x7FF0000000000000ULL},
        {"0." + many_nines, 0x3FF0000000000000ULL},
        {"0." + many_zeros + "1e5001", 0x3FF0000000000000ULL},
        {"1" + many_zeros + "e-5000", 0x3FF0000000000000ULL},
        {many_zeros + "1.5", 0x3FF8000000000000ULL},
        {"1." + many_zeros + "1", 0x3FF0000000000000ULL},
        {"9007199254740993", 0x4340000000000000ULL},  // 2^53 + 1: tie, to even
        {"9007199254740993." + many_zeros + "1", 0x4340000000000001ULL},  // just above the tie
        {"9007199254740995", 0x4340000000000002ULL},
        {"0.30000000000000004", 0x3FD3333333333334ULL},
        // Around the 19-digit exact mantissa and 2^64.
        {"9999999999999999999", 0x43E158E460913D00ULL},
        {"99999999999999999999", 0x4415AF1D78B58C40ULL},
        {"18446744073709551615", 0x43F0000000000000ULL},
        {"18446744073709551616", 0x43F0000000000000ULL},
        {"123456789012345678.9e-10", 0x41678C29DCD6E9E0ULL},
        // More than 19 digits, but few significant ones after leading zeros.
        {"0.000000000000000000000000000001", 0x39B4484BFEEBC2A0ULL},
        {"0.0000000000000000000000012345678901234567", 0x3AF7E148BA18936FULL},
        // Halfway between 1 and the next double (1 + 2^-53): a tie rounds to
        // even (1), a digit either side decides.
        {"1.00000000000000011102230246251565404236316680908203125", 0x3FF0000000000000ULL},
        {"1.00000000000000011102230246251565404236316680908203124", 0x3FF0000000000000ULL},
        {"1.00000000000000011102230246251565404236316680908203126", 0x3FF0000000000001ULL},
        {"123456789012345678901234567890", 0x45F8EE90FF6C373EULL},
    };
    for (const DoubleBits& c : cases) {
        const auto v = parse_decimal_double(c.text);
        ASSERT_TRUE(v.has_value()) << c.text.substr(0, 60);
        EXPECT_EQ(bits(*v), c.expected) << c.text.substr(0, 60) << std::hex << " got 0x"
                                        << bits(*v);
    }
}

struct FloatBits {
    std::string text;
    std::uint32_t expected;
};

TEST(ParseDecimal, FloatBitPatterns) {
    const std::vector<FloatBits> cases = {
        {"0", 0x00000000U},
        {"-0", 0x80000000U},
        {"1", 0x3F800000U},
        {"0.1", 0x3DCCCCCDU},
        {"nan", 0x7FC00000U},
        {"-nan", 0xFFC00000U},
        {"inf", 0x7F800000U},
        {"-infinity", 0xFF800000U},
        // Largest finite float 3.40282346639e38; halfway to the next power is
        // 3.40282356779733661637539395458142568448e38.
        {"3.4028234663852886e38", 0x7F7FFFFFU},
        {"3.4028235e38", 0x7F7FFFFFU},
        {"3.40282356779733661637539395458142568447e38", 0x7F7FFFFFU},
        {"3.40282356779733661637539395458142568448e38", 0x7F800000U},
        {"-3.40282356779733661637539395458142568448e38", 0xFF800000U},
        {"3.5e38", 0x7F800000U},
        {"1e39", 0x7F800000U},
        {"1e400", 0x7F800000U},
        // Smallest normal, smallest subnormal and the rounding-to-zero boundary:
        // half the smallest subnormal is 7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094181060791015625e-46.
        {"1.17549435e-38", 0x00800000U},
        {"1.4e-45", 0x00000001U},
        {"1.401298464324817e-45", 0x00000001U},
        {"7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094181060791015625e-46",
         0x00000000U},
        {"7.006492321624085354618647916449580656401309709382578858785341419448955413429303007433190941810607910156251e-46",
         0x00000001U},
        {"7.0064923216240854e-46", 0x00000001U},
        {"7.0064923216240853e-46", 0x00000000U},
        {"-7.0064923216240854e-46", 0x80000001U},
        {"1e-46", 0x00000000U},
        {"-1e-400", 0x80000000U},
        // Rounded once from the decimal, not through a double: this text lies
        // just above the float halfway point 1 + 2^-24, but its nearest double is
        // exactly that halfway point, which would then round down to 1.
        {"1.00000005960464477539062500000000001", 0x3F800001U},
        {"1.000000059604644775390625", 0x3F800000U},  // exact tie: to even
        {"16777217", 0x4B800000U},                    // 2^24 + 1: tie, to even
        {"16777219", 0x4B800002U},
        {"1e99999999999999999999", 0x7F800000U},
        {"1e-99999999999999999999", 0x00000000U},
    };
    for (const FloatBits& c : cases) {
        const auto v = parse_decimal_float(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(bits(*v), c.expected) << c.text << std::hex << " got 0x" << bits(*v);
    }
}

// ---------------------------------------------------------------------------
// Decimal text: correct rounding over the parse-number-fxx test vectors.
//
// Each line is "f16 f32 f64 f128 text" with hex bit patterns. The files are in
// tests/data/parse-number-fxx; CMake passes that directory's absolute path. A
// missing file fails the test.

#ifndef TAVO_PARSE_NUMBER_DATA_DIR
#error "TAVO_PARSE_NUMBER_DATA_DIR must name the decimal test vectors' directory"
#endif

constexpr const char* kDecimalVectorFiles[] = {
    "freetype-2-7.txt", "google-wuffs.txt", "lemire-fast-float.txt", "more-test-cases.txt",
    "tencent-rapidjson.txt",
};

// An independent check of the decimal grammar, for sorting the vectors.
bool is_decimal_grammar(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::string word;
    for (std::size_t j = i; j < s.size(); ++j) {
        char c = s[j];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        word += c;
    }
    if (word == "inf" || word == "infinity" || word == "nan") return true;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

#if TAVO_HAVE_SSSE3_FORMS
// The vector form as the column loops take it: Eisel-Lemire inline where the
// build has it.
template <class T>
TAVO_TARGET_SSSE3 bool ahead_ssse3(std::string_view text, T& out) {
#if defined(TAVO_HAVE_FAST_FLOAT)
    return tavo::text::detail::parse_decimal_ahead_ssse3<tavo::text::detail::InlineLemire>(text, out);
#else
    return tavo::text::detail::parse_decimal_ahead_ssse3(text, out);
#endif
}
#endif

TEST(ParseDecimal, CorrectRoundingAgainstTestVectors) {
    using tavo::text::detail::kReadAhead;
    using tavo::text::detail::kReadBehind;
    const std::filesystem::path dir = TAVO_PARSE_NUMBER_DATA_DIR;
    std::size_t checked = 0;
    std::size_t refused = 0;
    for (const char* file : kDecimalVectorFiles) {
        const std::filesystem::path path = dir / file;
        std::ifstream in(path);
        ASSERT_TRUE(in) << "cannot read the decimal test vectors " << path.string();
        std::size_t lines = 0;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string f16, f32, f64, f128, text;
            if (!(fields >> f16 >> f32 >> f64 >> f128 >> text)) continue;
            ++lines;
            const auto d = parse_decimal_double(text);
            const auto f = parse_decimal_float(text);
            if (!is_decimal_grammar(text)) {
                EXPECT_FALSE(d.has_value()) << text;
                EXPECT_FALSE(f.has_value()) << text;
                ++refused;
                continue;
            }
            ASSERT_TRUE(d.has_value()) << file << ": " << text;
            ASSERT_TRUE(f.has_value()) << file << ": " << text;
            const std::uint64_t want64 = std::strtoull(f64.c_str(), nullptr, 16);
            const std::uint32_t want32 =
                static_cast<std::uint32_t>(std::strtoul(f32.c_str(), nullptr, 16));
            EXPECT_EQ(bits(*d), want64) << file << ": " << text;
            EXPECT_EQ(bits(*f), want32) << file << ": " << text;
            // The sign is symmetric: a leading "-" gives the negated value and
            // a leading "+" the same value.
            const auto neg = parse_decimal_double("-" + text);
            ASSERT_TRUE(neg.has_value()) << text;
            EXPECT_EQ(bits(*neg), want64 ^ 0x8000000000000000ULL) << text;
            const auto pos = parse_decimal_float("+" + text);
            ASSERT_TRUE(pos.has_value()) << text;
            EXPECT_EQ(bits(*pos), want32) << text;
            // The read-around forms, on the text between digits.
            const std::string around = std::string(kReadBehind, '7') + text + std::string(kReadAhead, '7');
            const std::string_view cell(around.data() + kReadBehind, text.size());
            double ad = 0;
            float af = 0;
            ASSERT_TRUE(tavo::text::detail::parse_decimal_ahead(cell, ad)) << text;
            ASSERT_TRUE(tavo::text::detail::parse_decimal_ahead(cell, af)) << text;
            EXPECT_EQ(bits(ad), want64) << file << ": " << text;
            EXPECT_EQ(bits(af), want32) << file << ": " << text;
#if TAVO_HAVE_SSSE3_FORMS
            if (tavo::text::has_ssse3()) {
                ASSERT_TRUE(ahead_ssse3(cell, ad)) << text;
                ASSERT_TRUE(ahead_ssse3(cell, af)) << text;
                EXPECT_EQ(bits(ad), want64) << file << ": " << text;
                EXPECT_EQ(bits(af), want32) << file << ": " << text;
            }
#endif
            ++checked;
        }
        EXPECT_GT(lines, 0u) << "no test vector in " << path.string();
    }
    EXPECT_GT(checked, 0u) << "no test vector read from " << dir.string();
    std::cout << "checked " << checked << " test vectors (" << refused
              << " outside the decimal grammar)\n";
}

// Random decimal texts of every shape against the C library's strtod and
// strtof (correctly rounded in glibc), as an independent oracle.
TEST(ParseDecimal, AgreesWithStrtodOnRandomTexts) {
    std::mt19937_64 rng(99);
    auto digits = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + rng() % 10));
        return s;
    };
    for (int round = 0; round < 200000; ++round) {
        std::string text;
        switch (rng() % 3) {
            case 0: text += "-"; break;
            case 1: text += "+"; break;
            default: break;
        }
        const std::size_t int_len = rng() % 4 == 0 ? 0 : 1 + rng() % (rng() % 8 == 0 ? 40 : 12);
        text += digits(int_len);
        if (int_len == 0 || rng() % 2 == 0) {
            text += ".";
            text += digits((int_len == 0 ? 1 : 0) + rng() % (rng() % 8 == 0 ? 40 : 12));
        }
        if (rng() % 2 == 0) {
            text += (rng() % 2 == 0) ? "e" : "E";
            if (rng() % 2 == 0) text += (rng() % 2 == 0) ? "-" : "+";
            text += std::to_string(rng() % (rng() % 4 == 0 ? 400 : 40));
        }
        const auto d = parse_decimal_double(text);
        const auto f = parse_decimal_float(text);
        ASSERT_TRUE(d.has_value()) << text;
        ASSERT_TRUE(f.has_value()) << text;
        const std::string c_text = text[0] == '+' ? text.substr(1) : text;
        EXPECT_EQ(bits(*d), bits(std::strtod(c_text.c_str(), nullptr))) << text;
        EXPECT_EQ(bits(*f), bits(std::strtof(c_text.c_str(), nullptr))) << text;
    }
}

}  // namespace
