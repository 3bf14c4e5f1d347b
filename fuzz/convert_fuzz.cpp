// libFuzzer target: the whole conversion.
//
// The first two input bytes choose chunk_size and sample_rows; the rest is the
// CSV document. tests/cpp/support/conversion_check.hpp says what must hold:
// a well-formed file that holds every data record with the right types and
// cells, or exactly the stage-prefixed reader error.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/cpp/support/conversion_check.hpp"

namespace {

// Mostly small values, so that chunks and samples cut through the fuzzer's short
// documents; sometimes the defaults, 0 and the largest value.
std::uint64_t pick(std::uint8_t b, std::uint64_t usual) {
    switch (b) {
        case 0xFF: return UINT64_MAX;
        case 0xFE: return usual;
        case 0xFD: return 0;
        default: return b % 24;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return -1;  // not a useful input; keep it out of the corpus
    const std::uint64_t chunk_size = pick(data[0], 10000);
    const std::uint64_t sample_rows = pick(data[1], 1000);
    const std::string_view doc(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::string wrong = tavotest::check_conversion(doc, chunk_size, sample_rows);
    if (!wrong.empty()) {
        std::fprintf(stderr, "convert_fuzz: chunk_size %llu, sample_rows %llu: %s\n",
                     static_cast<unsigned long long>(chunk_size), static_cast<unsigned long long>(sample_rows),
                     wrong.c_str());
        std::abort();
    }
    return 0;
}
