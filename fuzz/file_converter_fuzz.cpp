// libFuzzer target: the file converter against the in-memory conversion.
//
// The first four input bytes choose chunk_size, sample_rows, the size of the
// pieces of work and of the reads (tiny, so that every seam is crossed) and the
// number of threads; the next two the dialect options (separator, quote
// character or none, header or none, lines to skip, a comment prefix, the
// encoding); the rest is the CSV document. The bytes written, or the failure,
// must be exactly those of converting the whole document in memory (for
// another encoding: its transcoded text, as UTF-8).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "src/convert/convert.hpp"
#include "src/encoding/transcoder.hpp"
#include "src/files/file_converter.hpp"
#include "tests/cpp/support/memory_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return -1;
    tavo::files::FileConversionOptions options;
    options.chunk_size = 1 + data[0] % 16;
    options.sample_rows = data[1] % 20;
    options.piece_bytes = 1 + data[2] % 128;
    options.read_bytes = 1 + data[3] % 64;
    options.threads = 1 + data[3] / 64;
    static const char* const separators[] = {",", "\t", ";", "|"};
    options.separator = separators[data[4] & 3];
    switch ((data[4] >> 2) & 3) {
        case 1: options.quote_char = "'"; break;
        case 2: options.quote_char = std::nullopt; break;
        default: break;
    }
    options.has_header = (data[4] & 0x10) == 0;
    if (data[4] & 0x20) options.comment_prefix = (data[5] & 0x80) != 0 ? "//" : "#";
    options.skip_rows = data[4] >> 6;
    static const char* const encodings[] = {"utf8", "utf8", "utf8", "utf8-lossy", "latin-1", "cp1252", "utf-16"};
    options.encoding = encodings[(data[5] & 0x7F) % 7];
    const std::string_view doc(reinterpret_cast<const char*>(data + 6), size - 6);

    // The whole document in memory: its transcoded text where it has another
    // encoding, read as UTF-8.
    std::string expected;
    std::string transcoded(doc);
    tavo::convert::ConversionOptions whole_options = options;
    if (options.encoding_kind() != tavo::encoding::Encoding::Utf8) {
        auto text = tavo::encoding::transcode_whole(options.encoding_kind(), doc);
        transcoded = std::move(text.text);
        whole_options.encoding = "utf8";
        if (text.error) expected = "error: " + text.error->message();
    }
    if (expected.empty()) {
        if (auto whole = tavo::convert::convert_csv_to_tavo(transcoded, whole_options)) {
            expected.assign(reinterpret_cast<const char*>(whole->data()), whole->size());
        } else {
            expected = "error: " + whole.error();
        }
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
