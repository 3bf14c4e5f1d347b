// libFuzzer target: the file converter against the in-memory conversion.
//
// The first four input bytes choose chunk_size, sample_rows, the size of the
// pieces of work and of the reads (tiny, so that every seam is crossed) and the
// number of threads; the rest is the CSV document. The bytes written, or the
// failure, must be exactly those of converting the whole document in memory.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/convert/convert.hpp"
#include "src/files/file_converter.hpp"
#include "tests/cpp/support/memory_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return -1;
    tavo::files::FileConversionOptions options;
    options.chunk_size = 1 + data[0] % 16;
    options.sample_rows = data[1] % 20;
    options.piece_bytes = 1 + data[2] % 128;
    options.read_bytes = 1 + data[3] % 64;
    options.threads = 1 + data[3] / 64;
    const std::string_view doc(reinterpret_cast<const char*>(data + 4), size - 4);

    std::string expected;
    if (auto whole = tavo::convert::convert_csv_to_tavo(doc, options.chunk_size, options.sample_rows)) {
        expected.assign(reinterpret_cast<const char*>(whole->data()), whole->size());
    } else {
        expected = "error: " + whole.error();
    }
    tavotest::MemorySource source(doc, size, options.read_bytes);
    tavotest::MemorySink sink;
    auto outcome = tavo::files::convert_stream(source, sink, options);
    std::string got;
    if (outcome) {
        got = sink.bytes();
    } else if (outcome.error().kind == tavo::files::ConversionFailure::Kind::Conversion) {
        got = "error: " + outcome.error().message;
    } else {
        got = "failure of kind " + std::to_string(static_cast<int>(outcome.error().kind)) + ": " +
              outcome.error().message;
    }
    if (got != expected) {
        std::fprintf(stderr, "file_converter_fuzz: chunk_size %llu, sample_rows %llu, pieces %zu, reads %zu, "
                             "threads %u: the streamed output differs (%s)\n",
                     static_cast<unsigned long long>(options.chunk_size),
                     static_cast<unsigned long long>(options.sample_rows), options.piece_bytes,
                     options.read_bytes, options.threads, got.substr(0, 200).c_str());
        std::abort();
    }
    return 0;
}
