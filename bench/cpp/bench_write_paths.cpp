// Ways of putting a converter's output into a file, measured alone: the same
// bytes, in pieces as workers hand them over, written
//   write   by one thread, in order (the file converter's writer: room
//           reserved ahead in 64 MiB steps, as its sink does);
//   pwrite  by N threads, each piece at its offset (the file's room reserved
//           first);
//   mmap    by N threads copying each piece into a shared writable mapping of
//           the file (room reserved, size set first);
//   direct  by N threads, each piece at its offset, bypassing the system's
//           cache (O_DIRECT; the pieces aligned).
// Rounds go round robin over the ways (round r of each before round r + 1 of
// any); each prints its median seconds and MB/s. A file is created afresh for
// each run, closed (and unmapped) inside the time, and removed after it; no
// fsync. On a virtual machine the figures depend on the memory's recent
// history as much as on the way: pages the system freed a moment ago come back
// fast, pages it has handed back to the host slowly. So compare ways within one
// round robin, and run a way alone (`bench_write_paths write`) to see its best.
//
//   bench_write_paths [--mb 640] [--piece-kb 4096] [--repeat 5] [--dir .]
//                     [--threads 1,4,8] [WAY...]

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Run {
    std::string way;
    unsigned threads;
};

struct Setup {
    std::size_t total = std::size_t{640} << 20;
    std::size_t piece = std::size_t{4} << 20;
    std::string path;
};

// One buffer per thread, aligned for O_DIRECT, filled once (as a worker's
// output buffer is reused from piece to piece).
std::vector<char*> buffers(unsigned threads, std::size_t piece) {
    std::vector<char*> out(threads);
    for (unsigned t = 0; t < threads; ++t) {
        void* p = nullptr;
        if (posix_memalign(&p, 4096, piece) != 0) std::abort();
        std::memset(p, 'a' + static_cast<int>(t % 26), piece);
        out[t] = static_cast<char*>(p);
    }
    return out;
}

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

template <class Each>
void on_threads(unsigned threads, std::size_t pieces, Each each) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> running;
    for (unsigned t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (std::size_t i; (i = next.fetch_add(1)) < pieces;) each(t, i);
        });
    }
    for (auto& th : running) th.join();
}

// Seconds for one run, or a negative value when the way is not available here.
double run_once(const Run& run, const Setup& s, const std::vector<char*>& bufs) {
    const std::size_t pieces = s.total / s.piece;
    const bool direct = run.way == "direct";
    int fd = ::open(s.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | (direct ? O_DIRECT : 0), 0644);
    if (fd < 0) return -1;
    bool ok = true;
    const auto started = std::chrono::steady_clock::now();
    if (run.way == "write") {
        std::size_t reserved = 0;
        for (std::size_t i = 0; i < pieces && ok; ++i) {
            if ((i + 1) * s.piece > reserved &&
                ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved), off_t{64} << 20) == 0) {
                reserved += std::size_t{64} << 20;
            }
            ok = write_all(fd, bufs[0], s.piece);
        }
        ok = ok && ::ftruncate(fd, static_cast<off_t>(pieces * s.piece)) == 0;
    } else if (run.way == "pwrite" || direct) {
        ok = ::fallocate(fd, 0, 0, static_cast<off_t>(pieces * s.piece)) == 0;
        std::atomic<bool> failed{false};
        if (ok) {
            on_threads(run.threads, pieces, [&](unsigned t, std::size_t i) {
                if (::pwrite(fd, bufs[t], s.piece, static_cast<off_t>(i * s.piece)) != static_cast<ssize_t>(s.piece)) {
                    failed = true;
                }
            });
        }
        ok = ok && !failed;
    } else if (run.way == "mmap") {
        const std::size_t size = pieces * s.piece;
        ok = ::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0;
        void* map = ok ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
        ok = map != MAP_FAILED;
        if (ok) {
            char* base = static_cast<char*>(map);
            on_threads(run.threads, pieces,
                       [&](unsigned t, std::size_t i) { std::memcpy(base + i * s.piece, bufs[t], s.piece); });
            ::munmap(map, size);
        }
    } else {
        std::fprintf(stderr, "unknown way: %s\n", run.way.c_str());
        std::exit(2);
    }
    ::close(fd);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::unlink(s.path.c_str());
    return ok ? seconds : -1;
}

std::vector<unsigned> parse_counts(const char* text) {
    std::vector<unsigned> out;
    for (const char* p = text; *p != '\0';) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(p, &end, 10);
        if (end == p || n == 0) break;
        out.push_back(static_cast<unsigned>(n));
        p = *end == ',' ? end + 1 : end;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Setup setup;
    unsigned repeat = 5;
    std::string dir = ".";
    std::vector<unsigned> counts{1, 4, 8};
    std::vector<std::string> ways;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--mb" && has_value) {
            setup.total = std::strtoull(argv[++i], nullptr, 10) << 20;
        } else if (arg == "--piece-kb" && has_value) {
            setup.piece = std::strtoull(argv[++i], nullptr, 10) << 10;
        } else if (arg == "--repeat" && has_value) {
            repeat = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--dir" && has_value) {
            dir = argv[++i];
        } else if (arg == "--threads" && has_value) {
            counts = parse_counts(argv[++i]);
        } else if (!arg.empty() && arg[0] != '-') {
            ways.push_back(arg);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--mb N] [--piece-kb N] [--repeat N] [--dir D] [--threads 1,4,8] [WAY...]\n",
                         argv[0]);
            return 2;
        }
    }
    if (setup.piece == 0 || setup.piece % 4096 != 0 || setup.total < setup.piece || counts.empty() || repeat == 0) {
        std::fprintf(stderr, "the piece must be a positive multiple of 4 KiB, no larger than the total\n");
        return 2;
    }
    if (ways.empty()) ways = {"write", "pwrite", "mmap", "direct"};
    setup.path = dir + "/bench-write-paths-" + std::to_string(::getpid()) + ".tmp";

    std::vector<Run> runs;
    for (const auto& way : ways) {
        if (way == "write") {
            runs.push_back({way, 1});
        } else {
            for (const unsigned n : counts) runs.push_back({way, n});
        }
    }
    unsigned most = 1;
    for (const auto& r : runs) most = std::max(most, r.threads);
    const std::vector<char*> bufs = buffers(most, setup.piece);

    std::map<std::size_t, std::vector<double>> seconds;
    for (unsigned round = 0; round < repeat; ++round) {
        for (std::size_t k = 0; k < runs.size(); ++k) seconds[k].push_back(run_once(runs[k], setup, bufs));
    }
    std::printf("%zu MiB in pieces of %zu KiB, median of %u, into %s\n", setup.total >> 20, setup.piece >> 10, repeat,
                dir.c_str());
    for (std::size_t k = 0; k < runs.size(); ++k) {
        auto& v = seconds[k];
        std::sort(v.begin(), v.end());
        if (v.front() < 0) {
            std::printf("%-7s %2u threads: not available here\n", runs[k].way.c_str(), runs[k].threads);
            continue;
        }
        const double median = v[v.size() / 2];
        std::printf("%-7s %2u threads: %7.3f s %7.0f MB/s  (fastest %.3f s, slowest %.3f s)\n", runs[k].way.c_str(),
                    runs[k].threads, median, static_cast<double>(setup.total) / median / 1e6, v.front(), v.back());
    }
    for (char* b : bufs) std::free(b);
    return 0;
}
