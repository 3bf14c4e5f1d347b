// Throughput of the conversion on one core, without Python: for each CSV file
// given, the best of N runs of (1) a plain copy of the input, (2) the CSV reader
// alone (chunks of records into reused column-major views), (3) the whole conversion.
//
//   bench_convert [--runs N] [--chunk C] [--sample S] [--conv-only | --read-only]
//                 [--separator C] [--quote C | --no-quote] [--simd sse2|ssse3|avx2]
//                 [--null TOKEN]... [--half-columns] FILE...
//
// Prints MB/s of CSV input (1 MB = 10^6 bytes) and the output size.
//
// --separator and --quote / --no-quote read each file in another dialect: the
// document is first rewritten in memory, each comma swapped with the separator
// and each double quote with the quote byte (both kept without quoting), so
// the same table is read, and converted under those options (to the bytes of
// the original). --unquoted first rewrites the document without quoting (each
// record read and written back, a quote in a field's text turned into an
// apostrophe, a separator or line end into a space): the copy that a read with
// --no-quote and one with quoting can be compared on. --simd caps the
// instruction set of the CSV kernels. --null adds a null token (the
// null_values option), once per token. --half-columns converts only every
// other column (the first, the third, ...: the option `columns` naming them).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/convert/convert.hpp"
#include "src/csv/csv_reader.hpp"
#include "src/csv/dialect.hpp"
#include "src/memory/cell_arena.hpp"
#include "tavo/common/cpu_features.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string load(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    std::string doc(static_cast<std::size_t>(size), '\0');
    if (std::fread(doc.data(), 1, doc.size(), f) != doc.size()) {
        std::fprintf(stderr, "short read of %s\n", path);
        std::exit(2);
    }
    std::fclose(f);
    return doc;
}

// The document's records written back without quoting.
std::string without_quoting(const std::string& doc) {
    tavo::csv::CsvReader reader(doc);
    tavo::memory::CellArena arena;
    tavo::csv::FieldBuffer fields;
    std::string out;
    out.reserve(doc.size());
    for (;;) {
        fields.clear();
        arena.reset();
        if (reader.read_record(fields, arena) != tavo::csv::ReadStatus::Record) break;
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (f) out += ',';
            for (const char c : fields[f]) out += c == '"' ? '\'' : (c == ',' || c == '\r' || c == '\n') ? ' ' : c;
        }
        out += '\n';
    }
    return out;
}

template <class F>
double best_seconds(int runs, F&& body) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        body();
        const std::chrono::duration<double> took = Clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

volatile std::size_t g_sink = 0;

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::uint64_t chunk = 10000;
    std::uint64_t sample = 1000;
    bool conv_only = false;  // skip the copy and reader-only runs (for profiling)
    bool read_only = false;  // skip the copy and conversion runs
    bool unquoted = false;   // read a copy without quoting
    bool half_columns = false;  // keep every other column
    std::vector<const char*> files;
    tavo::csv::Dialect dialect;
    std::vector<std::string> null_values;
    const auto byte_of = [](const char* text) {
        if (std::strcmp(text, "tab") == 0 || std::strcmp(text, "\\t") == 0) return '\t';
        return text[0];
    };
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--chunk") == 0 && i + 1 < argc) {
            chunk = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--sample") == 0 && i + 1 < argc) {
            sample = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--conv-only") == 0) {
            conv_only = true;
        } else if (std::strcmp(argv[i], "--read-only") == 0) {
            read_only = true;
        } else if (std::strcmp(argv[i], "--separator") == 0 && i + 1 < argc) {
            dialect.separator = byte_of(argv[++i]);
        } else if (std::strcmp(argv[i], "--quote") == 0 && i + 1 < argc) {
            dialect.quote = byte_of(argv[++i]);
        } else if (std::strcmp(argv[i], "--no-quote") == 0) {
            dialect.quote.reset();
        } else if (std::strcmp(argv[i], "--null") == 0 && i + 1 < argc) {
            null_values.emplace_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--unquoted") == 0) {
            unquoted = true;
        } else if (std::strcmp(argv[i], "--half-columns") == 0) {
            half_columns = true;
        } else if (std::strcmp(argv[i], "--simd") == 0 && i + 1 < argc) {
            const char* name = argv[++i];
            bool known = false;
            for (const tavo::Simd level : {tavo::Simd::Sse2, tavo::Simd::Ssse3, tavo::Simd::Avx2}) {
                if (std::strcmp(name, tavo::simd_name(level)) == 0) {
                    known = true;
                    if (tavo::use_simd_level(level) != level) {
                        std::fprintf(stderr, "this processor lacks %s\n", name);
                        return 2;
                    }
                }
            }
            if (!known) {
                std::fprintf(stderr, "unknown instruction set %s\n", name);
                return 2;
            }
        } else {
            files.push_back(argv[i]);
        }
    }
    if (!dialect.valid()) {
        std::fprintf(stderr, "invalid dialect\n");
        return 2;
    }
    if (files.empty()) {
        std::fprintf(
            stderr,
            "usage: bench_convert [--runs N] [--chunk C] [--sample S] [--conv-only | --read-only] [--separator C] [--quote C | --no-quote] [--simd NAME] [--null TOKEN]... [--half-columns] FILE...\n");
        return 2;
    }
    std::printf("%-32s %10s %10s %10s %10s %12s\n", "file", "MB", "copy MB/s", "read MB/s",
                "conv MB/s", "out/in");
    for (const char* path : files) {
        std::string doc = load(path);
        if (unquoted) doc = without_quoting(doc);
        if (!dialect.is_default()) {
            for (char& c : doc) {
                if (c == ',') {
                    c = dialect.separator;
                } else if (c == dialect.separator) {
                    c = ',';
                } else if (dialect.quote && c == '"') {
                    c = *dialect.quote;
                } else if (dialect.quote && c == *dialect.quote) {
                    c = '"';
                }
            }
        }
        const double mb = static_cast<double>(doc.size()) / 1e6;

        std::string copy;
        const double copy_s = best_seconds(conv_only || read_only ? 0 : runs, [&] {
            copy.assign(doc.data(), doc.size());
            g_sink = g_sink + static_cast<std::size_t>(copy[copy.size() / 2]);
        });
        copy = std::string();

        // The reader as the driver drives it: the header, then chunks of rows
        // stored column-major, the arena reset between chunks.
        const double read_s = best_seconds(conv_only ? 0 : runs, [&] {
            tavo::csv::CsvReader reader(doc, dialect);
            tavo::memory::CellArena header_arena;
            tavo::memory::CellArena arena;
            tavo::csv::FieldBuffer header;
            std::vector<std::string_view> cells;
            std::size_t count = 0;
            if (reader.read_record(header, header_arena) == tavo::csv::ReadStatus::Record) {
                const std::size_t rows = static_cast<std::size_t>(chunk);
                cells.resize(rows * header.size());
                for (;;) {
                    arena.reset();
                    std::size_t delivered = 0;
                    const tavo::csv::ReadStatus status =
                        reader.read_columns(cells.data(), rows, header.size(), arena, rows, delivered);
                    count += delivered;
                    if (status != tavo::csv::ReadStatus::Record) break;
                }
            }
            g_sink = g_sink + count;
        });

        // Every other column's name, from the header.
        std::optional<std::vector<std::string>> kept;
        if (half_columns) {
            tavo::csv::CsvReader reader(doc, dialect);
            tavo::memory::CellArena arena;
            tavo::csv::FieldBuffer header;
            (void)reader.read_record(header, arena);
            kept.emplace();
            for (std::size_t c = 0; c < header.size(); c += 2) kept->emplace_back(header[c]);
        }

        std::size_t out_size = 0;
        std::string error;
        const double conv_s = best_seconds(read_only ? 0 : runs, [&] {
            tavo::convert::ConversionOptions options;
            options.columns = kept;
            options.chunk_size = chunk;
            options.sample_rows = sample;
            options.separator = std::string(1, dialect.separator);
            options.quote_char = dialect.quote ? std::optional<std::string>(std::string(1, *dialect.quote))
                                               : std::nullopt;
            options.null_values = null_values;
            tavo::convert::ConversionResult result = tavo::convert::convert_csv_to_tavo(doc, options);
            if (result) {
                out_size = result->size();
            } else {
                error = result.error();
            }
        });
        if (!error.empty()) {
            std::fprintf(stderr, "%s: %s\n", path, error.c_str());
            return 1;
        }
        std::string name = path;
        if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
        std::printf("%-32s %10.1f %10.0f %10.0f %10.0f %12.3f\n", name.c_str(), mb, mb / copy_s,
                    mb / read_s, mb / conv_s, static_cast<double>(out_size) / static_cast<double>(doc.size()));
    }
    return 0;
}
