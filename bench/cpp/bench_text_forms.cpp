// Throughput of the cell text forms and of inference and column building.
//
// Prints, per data set and function, nanoseconds per cell and MB/s of cell text
// (one core). The decimal sets are also run through std::from_chars alone (on
// the text without its sign, no grammar check) as a reference figure.
//
// Build (Release) through CMake with -DTAVO_BUILD_BENCH=ON and run
// build/<dir>/bench/cpp/bench_text_forms, best pinned to one core (taskset -c N).

#include <bit>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "src/convert/column_builder.hpp"
#include "src/text/infer.hpp"
#include "src/text/text_forms.hpp"

namespace {

// The views point into the strings of cells, so cells must not change once views is filled. Moving
// a DataSet keeps them valid, because a moved vector hands over its buffer and the strings stay
// where they are. The views of a copy would still point at the original's strings.
struct DataSet {
    std::string name;
    std::vector<std::string> cells;
    std::vector<std::string_view> views;
    // Sum of the cell lengths, without separators: the byte count behind every MB/s figure.
    std::size_t bytes = 0;
};

// The generator starts from the same seed for each set, so repeated runs of one build time the
// same text.
DataSet make_set(std::string name, std::size_t n, const std::function<std::string(std::mt19937_64&)>& gen) {
    DataSet set;
    set.name = std::move(name);
    std::mt19937_64 rng(12345);
    set.cells.reserve(n);
    for (std::size_t i = 0; i < n; ++i) set.cells.push_back(gen(rng));
    // Views are taken only once all strings are in place: a short string may keep its characters
    // inside the string object, which a growing vector would move.
    for (const auto& c : set.cells) {
        set.views.push_back(c);
        set.bytes += c.size();
    }
    return set;
}

// Volatile, so the stores cannot be dropped and the measured results count as used.
volatile std::uint64_t g_sink;

// The callable turns a cell into a 64-bit number, and the sum of these keeps the parsing from
// being optimized away. As a template parameter it can be inlined, without the indirect call a
// std::function would add per cell.
template <class F>
void run(const DataSet& set, const char* what, F f) {
    // Best of several repetitions of a full pass over the set.
    double best = 1e300;
    std::uint64_t sink = 0;
    // The fastest pass counts, as interruptions can only lengthen one. The sum runs on over all
    // passes and may wrap, which is harmless for an unsigned value.
    for (int rep = 0; rep < 30; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::string_view v : set.views) sink += f(v);
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    g_sink = sink;
    // For example, a best pass of 0.001 s over 65536 cells gives 15.26 ns per cell, and 655360
    // bytes of text in that time give 655.4 MB/s.
    const double ns = best * 1e9 / static_cast<double>(set.views.size());
    const double mbs = static_cast<double>(set.bytes) / best / 1e6;
    std::printf("%-22s %-26s %8.2f ns/cell %9.1f MB/s\n", set.name.c_str(), what, ns, mbs);
}

// Takes the bit pattern rather than the value, since converting a negative or huge floating-point
// number to an integer would be undefined. A float's 32 bits are zero-extended.
template <class T>
std::uint64_t as_bits(T v) {
    if constexpr (sizeof(T) == 8) return std::bit_cast<std::uint64_t>(v);
    else return std::bit_cast<std::uint32_t>(v);
}

// The sign is skipped because std::from_chars rejects a leading plus, so -1.5 yields 1.5. The
// error code is ignored: v stays 0 when nothing parses or the value is out of range.
template <class T>
std::uint64_t reference_from_chars(std::string_view s) {
    std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    T v{};
    std::from_chars(s.data() + i, s.data() + s.size(), v);
    return as_bits(v);
}

}  // namespace

int main() {
    constexpr std::size_t n = 1 << 16;  // fits in cache: measures parsing, not memory
    std::vector<DataSet> sets;
    sets.push_back(make_set("int small (0..99999)", n, [](std::mt19937_64& r) {
        return std::to_string(static_cast<int>(r() % 100000));
    }));
    // The cast keeps the low 32 bits, so about half of the cells carry a minus sign.
    sets.push_back(make_set("int32 full range", n, [](std::mt19937_64& r) {
        return std::to_string(static_cast<std::int32_t>(r()));
    }));
    sets.push_back(make_set("int64 full range", n, [](std::mt19937_64& r) {
        return std::to_string(static_cast<std::int64_t>(r()));
    }));
    // Whole cents divided by 100: 1234567 becomes 12345.67.
    sets.push_back(make_set("decimal 2dp (price)", n, [](std::mt19937_64& r) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(r() % 10000000) / 100.0);
        return std::string(buf);
    }));
    sets.push_back(make_set("decimal %.6g", n, [](std::mt19937_64& r) {
        char buf[32];
        std::uniform_real_distribution<double> d(-1000.0, 1000.0);
        std::snprintf(buf, sizeof buf, "%.6g", d(r));
        return std::string(buf);
    }));
    // Without a precision, std::to_chars writes the fewest digits that read back as the same
    // double. It adds no terminator, hence the string built from the end pointer.
    sets.push_back(make_set("decimal shortest repr", n, [](std::mt19937_64& r) {
        char buf[32];
        std::uniform_real_distribution<double> d(0.0, 1.0);
        const auto res = std::to_chars(buf, buf + sizeof buf, d(r));
        return std::string(buf, res.ptr);
    }));
    sets.push_back(make_set("decimal %.17g any exp", n, [](std::mt19937_64& r) {
        char buf[40];
        double v;
        // Random bits can also form a NaN, which differs from itself, or an infinity, whose
        // difference with itself is NaN and so not 0. Both are drawn again.
        do {
            v = std::bit_cast<double>(r());
        } while (!(v == v) || v - v != 0);
        std::snprintf(buf, sizeof buf, "%.17g", v);
        return std::string(buf);
    }));
    sets.push_back(make_set("bool", n, [](std::mt19937_64& r) {
        return std::string((r() & 1) ? "true" : "False");
    }));
    sets.push_back(make_set("text", n, [](std::mt19937_64& r) {
        return "name_" + std::to_string(r() % 1000000);
    }));

    std::printf("%zu cells per set, best of 30 passes, one core\n\n", n);
    // Every function runs over every set, so a row whose function does not fit the set's text
    // times rejection, not conversion.
    for (const DataSet& s : sets) {
        run(s, "parse_bool", [](std::string_view v) {
            const auto b = tavo::text::parse_bool(v);
            // Keeps the three outcomes apart: 0 for no bool, 1 for false, 2 for true.
            return static_cast<std::uint64_t>(b ? 1 + *b : 0);
        });
        run(s, "parse_int32", [](std::string_view v) {
            const auto x = tavo::text::parse_int32(v);
            return static_cast<std::uint64_t>(x.value_or(0));
        });
        run(s, "parse_int64", [](std::string_view v) {
            const auto x = tavo::text::parse_int64(v);
            return static_cast<std::uint64_t>(x.value_or(0));
        });
        run(s, "parse_decimal_double", [](std::string_view v) {
            const auto x = tavo::text::parse_decimal_double(v);
            return as_bits(x.value_or(0.0));
        });
        run(s, "parse_decimal_float", [](std::string_view v) {
            const auto x = tavo::text::parse_decimal_float(v);
            return as_bits(x.value_or(0.0f));
        });
        run(s, "std::from_chars double", reference_from_chars<double>);
        run(s, "std::from_chars float", reference_from_chars<float>);

        // Whole-column work: inference over the set as one sample, and building
        // the set as one chunk of each numeric type it could have.
        double best = 1e300;
        for (int rep = 0; rep < 30; ++rep) {
            const auto t0 = std::chrono::steady_clock::now();
            g_sink = static_cast<std::uint64_t>(
                tavo::text::infer_type(tavo::text::CellColumn(s.views.data(), s.views.size())));
            const auto t1 = std::chrono::steady_clock::now();
            best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
        }
        std::printf("%-22s %-26s %8.2f ns/cell %9.1f MB/s\n", s.name.c_str(), "infer_type",
                    best * 1e9 / static_cast<double>(n), static_cast<double>(s.bytes) / best / 1e6);
        // Inferred once more outside the clock, so that the next loop times only the building.
        const tavo::ValueType type =
            tavo::text::infer_type(tavo::text::CellColumn(s.views.data(), s.views.size()));
        best = 1e300;
        for (int rep = 0; rep < 30; ++rep) {
            const auto t0 = std::chrono::steady_clock::now();
            // The slice lives until the end of the iteration, after the second clock reading, so
            // its construction is timed but its destruction is not.
            const tavo::ColumnSlice slice =
                tavo::convert::build_column_slice(tavo::text::CellColumn(s.views.data(), s.views.size()), type);
            const auto t1 = std::chrono::steady_clock::now();
            g_sink = slice.properties.is_invalid.has_value();
            best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
        }
        std::printf("%-22s %-26s %8.2f ns/cell %9.1f MB/s\n", s.name.c_str(), "build_column_slice",
                    best * 1e9 / static_cast<double>(n), static_cast<double>(s.bytes) / best / 1e6);
        std::printf("\n");
    }
    return 0;
}
