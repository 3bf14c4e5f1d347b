// The file converter from a file to a file, without Python: prints MB/s of
// input for each thread count given, so its pipeline can be profiled alone.
//
//   bench_file_converter IN.csv OUT.tavo [THREADS...]
//
// TAVO_PIECE_KB and TAVO_READ_KB set the pipeline's piece and read sizes (in
// KiB) instead of the defaults, to measure them; OUT.tavo may be /dev/null to
// time the pipeline without the copy into the page cache.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "src/files/file_converter.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s IN.csv OUT.tavo [THREADS...]\n", argv[0]);
        return 2;
    }
    std::vector<unsigned> counts;
    for (int i = 3; i < argc; ++i) counts.push_back(static_cast<unsigned>(std::atoi(argv[i])));
    if (counts.empty()) counts.push_back(1);
    for (const unsigned threads : counts) {
        const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
        const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in < 0 || out < 0) {
            std::perror("open");
            return 1;
        }
        tavo::files::FdSource source(in);
        tavo::files::FdSink sink(out);
        tavo::files::FileConversionOptions options;
        options.threads = threads;
        if (const char* v = std::getenv("TAVO_PIECE_KB"); v != nullptr && std::atoi(v) > 0) {
            options.piece_bytes = static_cast<std::size_t>(std::atoi(v)) << 10;
        }
        if (const char* v = std::getenv("TAVO_READ_KB"); v != nullptr && std::atoi(v) > 0) {
            options.read_bytes = static_cast<std::size_t>(std::atoi(v)) << 10;
        }
        const auto started = std::chrono::steady_clock::now();
        auto outcome = tavo::files::convert_stream(source, sink, options);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ::close(in);
        ::close(out);
        if (!outcome) {
            std::fprintf(stderr, "failed: %s\n", outcome.error().message.c_str());
            return 1;
        }
        std::printf("threads %2u: %7.0f MB/s  (%.3f s, %llu rows)\n", threads,
                    static_cast<double>(outcome->bytes_read) / seconds / 1e6, seconds,
                    static_cast<unsigned long long>(outcome->rows));
    }
    return 0;
}
