// libFuzzer target: the file converter against the in-memory conversion.
//
// The first four input bytes choose chunk_size, sample_rows (or every row), the
// size of the pieces of work and of the reads (tiny, so that every seam is
// crossed), the number of threads, and the threads and spans record ends are
// found in; the next two the dialect options (separator, quote
// character or none, header or none, lines to skip, a comment prefix, the
// encoding); the next one the value options (null tokens, a type given to a
// column, strict mode); the next one the columns kept (bit i keeps the column
// named as the first record's field i, or column_i+1 without a header; 0 keeps
// all, and a name that is no column's must fail alike); the rest is the CSV
// document. The bytes written, or the failure, must be exactly those of
// converting the whole document in memory (for another encoding: its
// transcoded text, as UTF-8), and so must the report of every column's empty
// and invalid cells.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/convert/convert.hpp"
#include "src/csv/csv_reader.hpp"
#include "src/encoding/transcoder.hpp"
#include "src/files/file_converter.hpp"
#include "tests/cpp/support/memory_stream.hpp"

namespace {

bool same_report(const tavo::convert::ConversionReport& a, const tavo::convert::ConversionReport& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t c = 0; c < a.size(); ++c) {
        if (a[c].name != b[c].name || a[c].type != b[c].type || a[c].inferred != b[c].inferred ||
            a[c].cells.empty != b[c].cells.empty || a[c].cells.invalid != b[c].cells.invalid ||
            a[c].cells.first_invalid != b[c].cells.first_invalid) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kOptionBytes = 8;
    if (size < kOptionBytes) return -1;
    tavo::files::FileConversionOptions options;
    options.chunk_size = 1 + data[0] % 16;
    // Now and then every row, from a source that can be read again (two
    // readings) or not.
    options.sample_rows = data[1] >= 240 ? tavo::convert::kAllRows : data[1] % 20;
    options.piece_bytes = 1 + data[2] % 128;
    options.read_bytes = 1 + data[3] % 64;
    options.threads = 1 + data[3] / 64;
    options.scan_threads = data[0] / 64;
    options.scan_span = 64 * (1 + (data[1] / 20) % 4);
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
    // Null tokens that the fuzzer's short documents hold often: a letter, a
    // digit, a boolean.
    static const std::vector<std::string> null_sets[] = {{}, {"a"}, {"1", "x"}, {"true", "NA", "-"}};
    options.null_values = null_sets[data[6] & 3];
    options.strict = (data[6] & 4) != 0;
    static const char* const override_names[] = {"a", "b", "column_1"};
    static const tavo::ValueType override_types[] = {tavo::ValueType::Bool,   tavo::ValueType::Int,
                                                     tavo::ValueType::Long,   tavo::ValueType::Float,
                                                     tavo::ValueType::Double, tavo::ValueType::String};
    if (const unsigned slot = (data[6] >> 3) & 3; slot != 0) {
        options.schema_overrides.emplace_back(override_names[slot - 1], override_types[(data[6] >> 5) % 6]);
    }
    const std::uint8_t kept_mask = data[7];
    const std::string_view doc(reinterpret_cast<const char*>(data + kOptionBytes), size - kOptionBytes);

    // The whole document in memory: its transcoded text where it has another
    // encoding, read as UTF-8.
    std::string expected;
    std::string transcoded(doc);
    tavo::convert::ConversionOptions whole_options = options;
    if (options.encoding_kind() != tavo::encoding::Encoding::Utf8) {
        auto text = tavo::encoding::transcode_whole(options.encoding_kind(), doc);
        transcoded = std::move(text.text);
        whole_options.encoding = "utf8";
        if (text.error) {
            // The stream meets the failures in document order, and the text
            // that cannot be transcoded may come after a header that names no
            // overridden column or after a misfit: those options stay off here.
            options.schema_overrides.clear();
            options.strict = false;
            expected = "error: " + text.error->message();
        }
    }
    if (kept_mask != 0 && expected.empty()) {
        // The names of the first record's fields (as the conversion reads it).
        tavo::csv::CsvReader first(transcoded, options.dialect());
        tavo::memory::CellArena arena;
        tavo::csv::FieldBuffer fields;
        (void)first.read_record(fields, arena);
        std::vector<std::string> kept;
        for (std::size_t f = 0; f < 8; ++f) {
            if ((kept_mask >> f & 1) == 0) continue;
            if (!options.has_header) {
                kept.push_back("column_" + std::to_string(f + 1));
            } else if (f < fields.size()) {
                kept.emplace_back(fields[f]);
            } else {
                kept.push_back("no such column");
            }
        }
        options.columns = kept;
        whole_options.columns = kept;
    }
    tavo::convert::ConversionReport expected_report;
    if (expected.empty()) {
        if (auto whole =
                tavo::convert::convert_csv_to_tavo(transcoded, whole_options, tavo::ByteBuffer(), &expected_report)) {
            expected.assign(reinterpret_cast<const char*>(whole->data()), whole->size());
        } else {
            expected = "error: " + whole.error();
        }
    }
    tavotest::MemorySource source(doc, size, options.read_bytes);
    if (data[1] >= 240 && (data[1] & 1) != 0) source.allow_rewind();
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
    if (got == expected && outcome && !same_report(outcome->columns, expected_report)) {
        got = "a report that differs from the one in memory";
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
