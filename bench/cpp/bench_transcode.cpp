// Throughput of the transcoder to UTF-8, one core, as the converter streams it:
// 64 KiB windows of a 64 MiB document into one reused output buffer.
//
// Two texts per encoding, both CSV rows of numbers, dates and words: all ASCII
// (as the bench data sets are, nearly), and with about 5% of the input bytes
// non-ASCII (for the single-byte code pages, bytes 0x80..0xFF at random, those
// of Windows-1252's 0x80..0x9F included; for UTF-8 and UTF-16, accented letters,
// symbols and a few characters beyond the BMP). Prints MB/s of input and of
// output, best of 10 passes; the encodings with AVX2 loops also with the SSE2
// baseline.
//
// Build (Release) through CMake with -DTAVO_BUILD_BENCH=ON and run
// build/<dir>/bench/cpp/bench_transcode, best pinned to one core (taskset -c N).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "src/encoding/transcoder.hpp"

namespace {

using tavo::encoding::Encoding;
using tavo::encoding::Transcoder;

constexpr std::size_t kDocument = 64u << 20;
constexpr std::size_t kWindow = 64u << 10;

// Code points of a CSV document: rows of ids, prices, dates and words; with
// `rate` > 0, that share of the letters in words replaced by others.
std::vector<char32_t> csv_text(std::size_t n, double rate, bool single_byte) {
    static const char* const kWords[] = {"alpha", "bravo", "charlie", "delta",   "echo", "foxtrot",
                                         "golf",  "hotel", "india",   "juliett", "kilo", "lima"};
    static const char32_t kOthers[] = {0xE9,   0xE8,   0xFC,   0xF6,   0xF1,   0xE7,   0xC5,    0xDF,
                                       0x20AC, 0x2019, 0x201C, 0x2014, 0x4E2D, 0x65E5, 0x1F600, 0x3B1};
    std::mt19937_64 rng(42);
    std::bernoulli_distribution other(rate);
    std::vector<char32_t> cps;
    cps.reserve(n + 64);
    char row[128];
    while (cps.size() < n) {
        const int len = std::snprintf(row, sizeof row, "%u,%u.%02u,2024-%02u-%02u,",
                                      static_cast<unsigned>(rng() % 1000000), static_cast<unsigned>(rng() % 10000),
                                      static_cast<unsigned>(rng() % 100), static_cast<unsigned>(1 + rng() % 12),
                                      static_cast<unsigned>(1 + rng() % 28));
        for (int i = 0; i < len; ++i) cps.push_back(static_cast<unsigned char>(row[i]));
        for (int w = 0; w < 3; ++w) {
            for (const char* p = kWords[rng() % 12]; *p != '\0'; ++p) {
                if (other(rng)) {
                    cps.push_back(single_byte ? char32_t(0x80 + rng() % 128) : kOthers[rng() % 16]);
                } else {
                    cps.push_back(static_cast<unsigned char>(*p));
                }
            }
            cps.push_back(w == 2 ? '\n' : ' ');
        }
    }
    cps.resize(n);
    return cps;
}

std::string bytes_of(const std::vector<char32_t>& cps) {
    std::string out;
    for (char32_t cp : cps) out += static_cast<char>(cp);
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

std::string utf16le_of(const std::vector<char32_t>& cps) {
    std::string out = "\xFF\xFE";
    auto unit = [&](unsigned u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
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

double non_ascii_share(const std::vector<char32_t>& cps) {
    std::size_t high = 0;
    for (char32_t cp : cps) high += cp >= 0x80;
    return static_cast<double>(high) / static_cast<double>(cps.size());
}

volatile std::uint64_t g_sink;

void run(const char* text, Encoding encoding, const std::vector<char32_t>& cps, const std::string& input,
         bool baseline = false) {
    std::vector<char> out(Transcoder::max_output(encoding, kWindow) + Transcoder::kMaxFinishOutput);
    double best = 1e300;
    std::uint64_t produced = 0;
    for (int rep = 0; rep < 10; ++rep) {
        Transcoder transcoder(encoding, baseline);
        produced = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t pos = 0; pos < input.size(); pos += kWindow) {
            const std::size_t n = std::min(kWindow, input.size() - pos);
            const auto step = transcoder.transcode(input.data() + pos, n, out.data(), out.size());
            if (step.failed || step.consumed != n) {
                std::printf("transcoding failed: %s\n", transcoder.error().message().c_str());
                return;
            }
            produced += step.produced;
            g_sink = g_sink + static_cast<unsigned char>(out[step.produced / 2]);
        }
        produced += transcoder.finish(out.data(), out.size()).produced;
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    const std::string name = std::string(tavo::encoding::encoding_name(encoding)) + (baseline ? " (SSE2)" : "");
    std::printf("%-16s %-26s %5.1f%% non-ASCII characters  %7.0f MB/s in  %7.0f MB/s out\n", name.c_str(), text,
                100 * non_ascii_share(cps), static_cast<double>(input.size()) / best / 1e6,
                static_cast<double>(produced) / best / 1e6);
}

}  // namespace

int main() {
    std::printf("%zu MiB documents in %zu KiB windows, best of 10 passes, one core\n\n", kDocument >> 20,
                kWindow >> 10);
    const auto ascii = csv_text(kDocument, 0.0, true);
    // Letters of words are about a third of a row's characters.
    const auto single = csv_text(kDocument, 0.14, true);   // 5% of the bytes
    const auto mixed = csv_text(kDocument, 0.055, false);  // 5% of the UTF-8 bytes, 2% of the characters
    for (Encoding encoding : {Encoding::Latin1, Encoding::Cp1252}) {
        for (bool baseline : {false, true}) {
            run("ASCII CSV", encoding, ascii, bytes_of(ascii), baseline);
            run("CSV, 5% bytes 0x80..0xFF", encoding, single, bytes_of(single), baseline);
        }
    }
    run("ASCII CSV", Encoding::Utf8Lossy, ascii, utf8_of(ascii));
    run("CSV, accents and symbols", Encoding::Utf8Lossy, mixed, utf8_of(mixed));
    run("CSV, accents and symbols", Encoding::Utf8Lossy, mixed, utf8_of(mixed), true);
    run("ASCII CSV", Encoding::Utf16, ascii, utf16le_of(ascii));
    run("CSV, accents and symbols", Encoding::Utf16, mixed, utf16le_of(mixed));
    return 0;
}
