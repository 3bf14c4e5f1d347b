// The file converter against csv_to_tavo's conversion: on generated documents,
// read in tiny and uneven pieces, cut into tiny pieces of work and converted on
// one, two and many threads, the bytes written (or the failure) must be exactly
// those of converting the whole document in memory. Also the failures of the
// source and the sink, and cancelling.

#include <gtest/gtest.h>

#include "tests/cpp/support/test_rounds.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/convert/convert.hpp"
#include "src/files/file_converter.hpp"
#include "tests/cpp/support/memory_stream.hpp"

namespace {

using tavo::files::ConversionFailure;
using tavo::files::FileConversionOptions;

using tavotest::MemorySink;

using tavotest::MemorySource;

std::string in_memory(std::string_view doc, std::uint64_t chunk, std::uint64_t sample) {
    auto result = tavo::convert::convert_csv_to_tavo(doc, chunk, sample);
    if (!result) return "error: " + result.error();
    return std::string(reinterpret_cast<const char*>(result->data()), result->size());
}

std::string streamed(std::string_view doc, const FileConversionOptions& options, std::uint64_t seed,
                     bool rewindable = false) {
    MemorySource source(doc, seed);
    if (rewindable) source.allow_rewind();
    MemorySink sink;
    auto outcome = tavo::files::convert_stream(source, sink, options);
    if (!outcome) {
        EXPECT_EQ(outcome.error().kind, ConversionFailure::Kind::Conversion) << outcome.error().message;
        return "error: " + outcome.error().message;
    }
    EXPECT_EQ(outcome->bytes_written, sink.bytes().size());
    if (options.sample_rows < 100) {
        EXPECT_EQ(source.rewinds(), 0) << "a sample held in one block is not read twice";
    }
    EXPECT_EQ(outcome->bytes_read, doc.size());
    return sink.bytes();
}

// Tables with typed columns and cells that misfit them, quoted fields holding
// commas, quotes and line breaks, every line end, empty lines, short and long
// records, a byte-order mark, and now and then a byte that is not UTF-8.
std::string generate(std::mt19937_64& rng, bool bad) {
    static const char* cells[] = {"1", "-22", "3.5", "true", "x", "", "\"q,\r\n\"", "\"a\"\"b\"", "x\"y",
                                  "\"z\"after", "12345678901234567890", "\xC3\xA9t\xC3\xA9", "1e300", "nan"};
    static const char* ends[] = {"\n", "\r\n", "\r", "\n\n"};
    std::string doc = rng() % 10 == 0 ? "\xEF\xBB\xBF" : "";
    const std::size_t width = 1 + rng() % 4;
    for (std::size_t c = 0; c < width; ++c) doc += (c ? ",h" : "h") + std::to_string(c);
    doc += ends[rng() % 4];
    const std::size_t rows = rng() % 60;
    const std::size_t kind = rng();
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t fields = rng() % 8 == 0 ? 1 + rng() % 6 : width;
        for (std::size_t c = 0; c < fields; ++c) {
            if (c) doc += ',';
            doc += rng() % 4 == 0 ? cells[rng() % std::size(cells)] : cells[(kind + c) % 4];
        }
        if (bad && rng() % 50 == 0) doc += '\xFF';
        if (r + 1 < rows || rng() % 2) doc += ends[rng() % 4];
    }
    return doc;
}

TEST(FileConverter, WritesExactlyWhatTheInMemoryConversionGives) {
    std::mt19937_64 rng(3);
    for (int round = 0; round < tavotest::rounds(600); ++round) {
        const std::string doc = generate(rng, round % 3 == 0);
        const std::uint64_t chunk = std::uint64_t{1} + rng() % 9;
        const std::uint64_t sample = round % 5 == 0 ? 0 : rng() % 30;
        const std::string expected = in_memory(doc, chunk, sample);
        for (const unsigned threads : {1u, 2u, 7u}) {
            FileConversionOptions options;
            options.chunk_size = chunk;
            options.sample_rows = sample;
            options.threads = threads;
            options.piece_bytes = 1 + rng() % 200;
            options.read_bytes = 1 + rng() % 150;
            // Record ends found in spans of one to three 64-byte blocks, on up
            // to three threads besides the reader (none: on the reader alone,
            // below four workers).
            options.scan_threads = static_cast<unsigned>(round % 4);
            options.scan_span = 64 * (1 + rng() % 3);
            // A source that can be read at any place is read by several threads.
            const bool rewindable = round % 2 == 1;
            options.input_threads = rewindable ? 1 + round % 3 : 0;
            ASSERT_EQ(streamed(doc, options, rng(), rewindable), expected)
                << "chunk " << chunk << " sample " << sample << " threads " << threads << " document "
                << ::testing::PrintToString(doc);
        }
    }
}

// Record ends found on several threads, in spans of a block scanned apart:
// long documents whose quoted line breaks, CR LF pairs and empty lines fall
// across the spans' seams, converted (or failing, at a byte that is not UTF-8
// far past the sample, with its line and record) exactly as in memory.
TEST(FileConverter, RecordEndsFoundInSpansOnSeveralThreads) {
    std::mt19937_64 rng(41);
    for (int round = 0; round < tavotest::rounds(24); ++round) {
        std::string doc = generate(rng, false);
        while (doc.size() < 60000) doc += doc.substr(doc.find_first_of("\r\n") + 1) + (round % 2 ? "\r\n" : "\n");
        if (round % 3 != 2) doc.insert(doc.size() - 1000 - rng() % 2000, "\xFF");
        const std::uint64_t chunk = std::uint64_t{1} + rng() % 300;
        const std::string expected = in_memory(doc, chunk, 10);
        for (const std::size_t span : {std::size_t{64}, std::size_t{192}, std::size_t{4096}}) {
            FileConversionOptions options;
            options.chunk_size = chunk;
            options.sample_rows = 10;
            options.threads = 2 + round % 7;
            options.scan_threads = 1 + round % 3;
            options.scan_span = span;
            options.piece_bytes = 1 + rng() % 5000;
            options.read_bytes = 100 + rng() % 2000;
            const bool rewindable = round % 2 == 0;
            options.input_threads = rewindable ? 1 + round % 3 : 0;
            ASSERT_EQ(streamed(doc, options, rng(), rewindable), expected)
                << "chunk " << chunk << " span " << span << " document "
                << ::testing::PrintToString(doc.substr(0, 300));
        }
    }
}

// A sample larger than a block, from a source that can be read again, is
// inferred piece by piece and then read again; from one that cannot, held.
TEST(FileConverter, LargeSamplesAreReadTwiceWhereTheSourceAllows) {
    // A record that fails far into the sample, pieces after the first.
    std::string late = "a,b\n";
    for (int i = 0; i < 2000; ++i) late += std::to_string(i) + (i == 1500 ? ",\xFF\r\n" : ",x\n");
    for (const bool rewindable : {true, false}) {
        FileConversionOptions options;
        options.chunk_size = 7;
        options.sample_rows = UINT64_MAX;
        options.piece_bytes = 300;
        options.read_bytes = 200;
        MemorySource source(late, 1);
        if (rewindable) source.allow_rewind();
        MemorySink sink;
        auto outcome = tavo::files::convert_stream(source, sink, options);
        ASSERT_FALSE(outcome);
        EXPECT_EQ("error: " + outcome.error().message, in_memory(late, 7, UINT64_MAX));
    }
    std::mt19937_64 rng(9);
    for (int round = 0; round < tavotest::rounds(40); ++round) {
        std::string doc = generate(rng, round % 4 == 0);
        while (doc.size() < 20000) doc += doc.substr(doc.find_first_of("\r\n") + 1) + "\n";
        const std::uint64_t sample = round % 2 == 0 ? UINT64_MAX : 150 + rng() % 400;
        const std::uint64_t chunk = 1 + rng() % 50;
        for (const bool rewindable : {true, false}) {
            FileConversionOptions options;
            options.chunk_size = chunk;
            options.sample_rows = sample;
            options.threads = 3;
            options.piece_bytes = 300;
            options.read_bytes = 200;
            MemorySource source(doc, rng());
            if (rewindable) source.allow_rewind();
            MemorySink sink;
            auto outcome = tavo::files::convert_stream(source, sink, options);
            const std::string got = outcome ? sink.bytes() : "error: " + outcome.error().message;
            ASSERT_EQ(got, in_memory(doc, chunk, sample)) << ::testing::PrintToString(doc);
            // The whole document as the sample never fits in the 4 kB block.
            if (sample == UINT64_MAX && outcome) {
                EXPECT_EQ(source.rewinds(), rewindable ? 1 : 0);
            }
        }
    }
}

// Every record as the sample: a document in memory is inferred a batch at a
// time, a source that can be read again in a first reading on the workers,
// then converted; either way the bytes (and the failure) of a sample just as
// large read in one go. A failure met by the first reading is the one the
// conversion reports.
TEST(FileConverter, EveryRecordAsTheSampleGivesWhatOneLargeSampleGives) {
    using tavo::convert::kAllRows;
    std::mt19937_64 rng(27);
    for (int round = 0; round < tavotest::rounds(120); ++round) {
        std::string doc = generate(rng, round % 3 == 0);
        // Past the in-memory batches and over many pieces, now and then; a
        // misfit in the last record, now and then.
        if (round % 4 == 1) {
            while (doc.size() < 150000) doc += doc.substr(doc.find_first_of("\r\n") + 1) + "\n";
        }
        if (round % 5 == 2) doc += "\nx,1.5,true,-7\n";
        const std::uint64_t chunk = 1 + rng() % 60;
        // One large sample: all the rows queued at once.
        const std::string expected = in_memory(doc, chunk, kAllRows - 1);
        ASSERT_EQ(in_memory(doc, chunk, kAllRows), expected) << ::testing::PrintToString(doc);
        for (const unsigned threads : {1u, 3u, 7u}) {
            for (const bool rewindable : {true, false}) {
                FileConversionOptions options;
                options.chunk_size = chunk;
                options.sample_rows = kAllRows;
                options.threads = threads;
                options.piece_bytes = 1 + rng() % 3000;
                options.read_bytes = 1 + rng() % 700;
                options.input_threads = 1 + round % 3;
                options.scan_threads = static_cast<unsigned>(round % 3);
                options.scan_span = 64 * (1 + rng() % 4);
                MemorySource source(doc, rng());
                if (rewindable) source.allow_rewind();
                MemorySink sink;
                auto outcome = tavo::files::convert_stream(source, sink, options);
                const std::string got = outcome ? sink.bytes() : "error: " + outcome.error().message;
                ASSERT_EQ(got, expected) << "threads " << threads << " rewindable " << rewindable << " document "
                                         << ::testing::PrintToString(doc);
                if (!outcome) continue;
                EXPECT_EQ(outcome->bytes_read, doc.size());
                // Read twice: once to infer, once to convert.
                if (rewindable) {
                    EXPECT_EQ(source.rewinds(), 1);
                }
            }
        }
    }
}

// The conversion cuts its pieces where the first reading of a document read
// twice cut them, without finding the record ends again; a source whose
// document grew or shrank between the readings fails, converting nothing
// cut for other bytes.
TEST(FileConverter, TheSecondReadingCutsWhereTheFirstDid) {
    // A source that reads one document, and another once rewound.
    class Changing final : public tavo::files::ByteSource {
    public:
        Changing(std::string_view first, std::string_view second) : first_(first, 1), second_(second, 2) {
            first_.allow_rewind();
            second_.allow_rewind();
        }
        tavo::Expected<std::size_t, tavo::files::IoError> read(char* into, std::size_t n,
                                                               const std::atomic<bool>& cancelled) override {
            return now().read(into, n, cancelled);
        }
        bool can_rewind() const noexcept override { return true; }
        tavo::Expected<void, tavo::files::IoError> rewind(std::uint64_t position) override {
            rewound_ = true;
            return now().rewind(position);
        }
        tavo::Expected<std::size_t, tavo::files::IoError> read_at(std::uint64_t position, char* into,
                                                                  std::size_t n) override {
            return now().read_at(position, into, n);
        }

    private:
        MemorySource& now() { return rewound_ ? second_ : first_; }
        MemorySource first_;
        MemorySource second_;
        bool rewound_ = false;
    };
    std::string doc = "a,b\n";
    for (int i = 0; i < 3000; ++i) doc += std::to_string(i) + (i % 7 == 0 ? ",\"x\r\ny\"\r\n" : ",z\n");
    const std::string longer = doc + "1,z\n";
    const std::string shorter = doc.substr(0, doc.size() - 4);
    for (const std::string* second : {static_cast<const std::string*>(&doc), &longer, &shorter}) {
        FileConversionOptions options;
        options.chunk_size = 50;
        options.sample_rows = tavo::convert::kAllRows;
        options.threads = 3;
        options.piece_bytes = 1000;
        options.read_bytes = 300;
        Changing source(doc, *second);
        MemorySink sink;
        auto outcome = tavo::files::convert_stream(source, sink, options);
        if (second == &doc) {
            ASSERT_TRUE(outcome) << outcome.error().message;
            EXPECT_EQ(sink.bytes(), in_memory(doc, 50, tavo::convert::kAllRows));
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().kind, ConversionFailure::Kind::Internal);
            EXPECT_EQ(outcome.error().message, "the source changed between its two readings");
        }
    }
}

// Cancelling stops the first reading too, whenever it comes.
TEST(FileConverter, CancelStopsTheFirstReading) {
    std::string doc = "a,b\n";
    for (int i = 0; i < 200000; ++i) doc += std::to_string(i) + ",x\n";
    const std::string expected = in_memory(doc, 100, tavo::convert::kAllRows);
    for (const int wait_us : {0, 200, 2000, 20000}) {
        FileConversionOptions options;
        options.chunk_size = 100;
        options.sample_rows = tavo::convert::kAllRows;
        options.threads = 3;
        options.piece_bytes = 4096;
        MemorySource source(doc, 5, 4096);
        source.allow_rewind();
        MemorySink sink;
        tavo::files::FileConverter converter(source, sink, options);
        converter.start();
        std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
        converter.cancel();
        auto outcome = converter.finish();
        if (outcome) {
            EXPECT_EQ(sink.bytes(), expected);
        } else {
            EXPECT_EQ(outcome.error().kind, ConversionFailure::Kind::Cancelled);
        }
    }
}

TEST(FileConverter, EdgeDocumentsAndArguments) {
    const std::string long_field = "h\n\"" + std::string(100000, 'x') + "\"\n1\n";
    for (const std::string& doc : {std::string(), std::string("\xEF\xBB\xBF"), std::string("\n\r\n"),
                                  std::string("a,b"), std::string("a,b\n"), std::string("a\n1"), long_field}) {
        for (const std::uint64_t chunk : {std::uint64_t{1}, std::uint64_t{10000}}) {
            FileConversionOptions options;
            options.chunk_size = chunk;
            options.threads = 3;
            options.piece_bytes = 16;
            options.read_bytes = 5;
            EXPECT_EQ(streamed(doc, options, 1), in_memory(doc, chunk, 1000)) << ::testing::PrintToString(doc);
        }
    }
    FileConversionOptions zero;
    zero.chunk_size = 0;
    EXPECT_EQ(streamed("a\n1\n", zero, 1), "error: chunk_size must be at least 1");
}

TEST(FileConverter, FailuresOfTheSourceAndTheSink) {
    std::string doc = "a,b\n";
    for (int i = 0; i < 5000; ++i) doc += std::to_string(i) + ",x\n";
    FileConversionOptions options;
    options.chunk_size = 100;
    options.threads = 4;
    options.piece_bytes = 512;
    options.read_bytes = 256;
    for (const bool rewindable : {false, true}) {
        options.input_threads = rewindable ? 3 : 0;
        for (const std::size_t fail_at : {std::size_t{0}, std::size_t{3}, std::size_t{20000}}) {
            MemorySource source(doc, 5, 97, fail_at, EIO);
            if (rewindable) source.allow_rewind();
            MemorySink sink;
            auto outcome = tavo::files::convert_stream(source, sink, options);
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().kind, ConversionFailure::Kind::Read);
            EXPECT_EQ(outcome.error().error_number, EIO);
        }
    }
    options.input_threads = 0;
    // An invalid record before the point where reading fails is reported first.
    std::string bad = doc;
    bad[1000] = '\xFF';
    {
        MemorySource source(bad, 5, 97, 20000, EIO);
        MemorySink sink;
        auto outcome = tavo::files::convert_stream(source, sink, options);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, ConversionFailure::Kind::Conversion);
        EXPECT_EQ("error: " + outcome.error().message, in_memory(bad, 100, 1000));
    }
    for (const std::size_t limit : {std::size_t{0}, std::size_t{200}, std::size_t{30000}}) {
        MemorySource source(doc, 5);
        MemorySink sink(limit);
        auto outcome = tavo::files::convert_stream(source, sink, options);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, ConversionFailure::Kind::Write);
        EXPECT_EQ(outcome.error().error_number, ENOSPC);
    }
}

// A source that never ends and never delivers: only cancelling stops it.
class SilentSource final : public tavo::files::ByteSource {
public:
    tavo::Expected<std::size_t, tavo::files::IoError> read(char* into, std::size_t n,
                                                          const std::atomic<bool>& cancelled) override {
        if (!header_sent_) {
            header_sent_ = true;
            std::memcpy(into, "a\n", std::min<std::size_t>(n, 2));
            return std::min<std::size_t>(n, 2);
        }
        while (!cancelled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::size_t{0};
    }

private:
    bool header_sent_ = false;
};

TEST(FileConverter, CancelStopsAConversionWaitingForInput) {
    SilentSource source;
    MemorySink sink;
    FileConversionOptions options;
    options.threads = 2;
    tavo::files::FileConverter converter(source, sink, options);
    converter.start();
    EXPECT_FALSE(converter.wait_for(std::chrono::milliseconds(50)));
    converter.cancel();
    auto outcome = converter.finish();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ConversionFailure::Kind::Cancelled);
}

}  // namespace

namespace {

// Endless input: `head`, then `fill` forever; counts what it hands out.
class EndlessSource final : public tavo::files::ByteSource {
public:
    EndlessSource(std::string head, char fill) : head_(std::move(head)), fill_(fill) {}
    tavo::Expected<std::size_t, tavo::files::IoError> read(char* into, std::size_t n,
                                                          const std::atomic<bool>& cancelled) override {
        if (cancelled.load()) return std::size_t{0};
        for (std::size_t i = 0; i < n; ++i) into[i] = at_ + i < head_.size() ? head_[at_ + i] : fill_;
        at_ += n;
        return n;
    }

private:
    std::string head_;
    char fill_;
    std::uint64_t at_ = 0;
};

std::string repeat(std::size_t n, char c) { return std::string(n, c); }

}  // namespace

// A chunk (or the head) that outgrows the writer's limit, here 300 bytes: the
// message csv_to_tavo gives, from the records it reads before it writes what
// fails. Where the same document converts in memory (the real limit is far),
// its UTF-8 failure must be the same; the writer's refusals are spelled out.
TEST(FileConverter, AChunkThatOutgrowsTheLimitFailsAsTheConversionWould) {
    const std::string too_long = "error: TAVO write error: string too long";
    const std::string too_many = "error: TAVO write error: too many values in array";
    const std::string long_text = repeat(400, 'x');
    struct Case {
        std::string doc;
        std::uint64_t chunk;
        std::uint64_t sample;
        std::string expected;  // empty: what the in-memory conversion gives
    };
    const std::vector<Case> cases = {
        // The header: a name too long, unfinished or not, then the sample's
        // faults (read before the head is written), not those after it.
        {long_text, 10, 2, too_long},
        {"a," + long_text + "\nb\n", 10, 2, too_long},
        {"a," + long_text + "\xFF" + long_text, 10, 2, ""},
        {long_text + "\n1\n\xFF\n", 10, 2, ""},
        {long_text + "\n1\n2\n\xFF\n", 10, 2, too_long},
        {repeat(350, ','), 10, 2, "error: TAVO write error: too many columns"},
        {"\xEF\xBB\xBF\"" + long_text + "\"\"" + long_text + "\xC3\"\xA9\xC3", 10, 2, ""},
        // A String column after the sample: its slice's faults first, in
        // order, also those after the record, not those of the next slice.
        {"a,b\nx,y\n1,\"" + long_text, 10, 1, too_long},
        {"a,b\nx,y\n1,\"" + long_text + "\"\n2,\xC3\n", 10, 1, ""},
        {"a,b\nx,y\n1,\"" + long_text + "\"\n2,3\n4,5\n6,\xC3\n", 3, 1, too_long},
        {"a,b\nx,y\n\xC3,z\n1,\"" + long_text + "\"\n", 10, 1, ""},
        {"a,b\nx,y\n1,\"" + long_text + "\r\n\xF0\x9F\x98\x80\xF0\x9F\x98", 10, 1, ""},
        // Within the limit, the packed total: length bytes and text ("y" and
        // the long cell: 2 + 2 + 296 fits, one more byte does not).
        {"a,b\nx,y\n1," + repeat(297, 'z') + "\n", 10, 1, too_many},
        {"a,b\nx,y\n1," + repeat(296, 'z') + "\n", 10, 1, ""},
        {"a,b\nx,y\n" + repeat(200, 'q') + "," + long_text + "\n" + repeat(200, 'q') + "\n", 10, 1, too_many},
        // A long cell of a column that is not a String one only fails to convert.
        {"a,b\n1,y\n" + repeat(400, '0') + "1,z\n2,w\n", 10, 1, ""},
        // In the sample: a cell no number has is a String one...
        {"a,b\n1,\"" + long_text + "\xFF", 10, 5, ""},
        {"a,b\n1,\"" + long_text, 10, 5, too_long},
        {"a,b\n1,\"" + long_text + "\"\n2,\xFF\n", 10, 5, ""},
        // ... one of digits may be a number: held, as the conversion needs it.
        {"a,b\n1," + repeat(400, '7') + "\n2,3\n", 10, 5, ""},
        // Long slices of short records: 99 items of 3 bytes fit, 101 do not.
        {"a\n" + [] { std::string s; for (int i = 0; i < 99; ++i) s += "ab\n"; return s; }(), 200, 1, ""},
        {"a\n" + [] { std::string s; for (int i = 0; i < 101; ++i) s += "ab\n"; return s; }(), 200, 1, too_many},
    };
    std::mt19937_64 rng(21);
    for (const Case& c : cases) {
        const std::string expected = c.expected.empty() ? in_memory(c.doc, c.chunk, c.sample) : c.expected;
        for (const unsigned threads : {1u, 3u}) {
            for (const bool rewindable : {false, true}) {
                FileConversionOptions options;
                options.chunk_size = c.chunk;
                options.sample_rows = c.sample;
                options.threads = threads;
                options.cell_limit = 300;
                options.piece_bytes = 1 + rng() % 64;
                options.read_bytes = 1 + rng() % 50;
                MemorySource source(c.doc, rng());
                if (rewindable) source.allow_rewind();
                MemorySink sink;
                auto outcome = tavo::files::convert_stream(source, sink, options);
                const std::string got = outcome ? sink.bytes() : "error: " + outcome.error().message;
                ASSERT_EQ(got, expected) << ::testing::PrintToString(c.doc) << " threads " << threads;
                // Every record as the sample, read in a first reading: what
                // one reading of a sample just as large gives.
                std::string one_reading;
                for (const std::uint64_t sample : {tavo::convert::kAllRows - 1, tavo::convert::kAllRows}) {
                    options.sample_rows = sample;
                    MemorySource again(c.doc, rng());
                    if (rewindable) again.allow_rewind();
                    MemorySink into;
                    auto all = tavo::files::convert_stream(again, into, options);
                    const std::string text = all ? into.bytes() : "error: " + all.error().message;
                    if (sample != tavo::convert::kAllRows) {
                        one_reading = text;
                    } else {
                        ASSERT_EQ(text, one_reading) << ::testing::PrintToString(c.doc) << " threads " << threads;
                    }
                }
            }
        }
    }
}

// An endless record is read on, holding nothing once it can only fail, until
// the conversion is cancelled.
TEST(FileConverter, AnEndlessRecordIsReadUntilCancelled) {
    for (const std::string& head : {std::string(), std::string("a,b\n1,2\n3,\"")}) {
        EndlessSource source(head, head.empty() ? '\0' : 'x');
        MemorySink sink;
        FileConversionOptions options;
        options.threads = 2;
        options.sample_rows = 1;
        options.cell_limit = 1 << 20;
        tavo::files::FileConverter converter(source, sink, options);
        converter.start();
        while (converter.bytes_read() < (std::uint64_t{64} << 20)) {
            ASSERT_FALSE(converter.wait_for(std::chrono::milliseconds(5)));
        }
        converter.cancel();
        auto outcome = converter.finish();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, ConversionFailure::Kind::Cancelled);
    }
}

namespace {

std::string read_all(int fd) {
    std::string bytes;
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(got));
    return bytes;
}

}  // namespace

// The converter writing to a file descriptor: a new file has its room
// reserved ahead of the writing and what is left of it given back, and ends
// as a file written plainly would; a file with content, one appended to and a
// pipe are written plainly.
TEST(FdSink, ReservesRoomInANewFileOnlyAndGivesBackWhatIsLeft) {
    std::string doc = "n,x,t\n";
    for (int i = 0; i < 20000; ++i)
        doc += std::to_string(i * 7) + "," + std::to_string(i % 13) + ".5,t" + std::to_string(i) + "\n";
    const std::string expected = in_memory(doc, 1000, 100);
    ASSERT_EQ(expected.rfind("error", 0), std::string::npos);
    FileConversionOptions options;
    options.chunk_size = 1000;
    options.sample_rows = 100;
    options.threads = 4;
    options.piece_bytes = 4096;
    enum class Target { NewFile, NotReserved, WithContent, Appended, Pipe };
    for (const Target target :
         {Target::NewFile, Target::NotReserved, Target::WithContent, Target::Appended, Target::Pipe}) {
        SCOPED_TRACE(static_cast<int>(target));
        std::string path = ::testing::TempDir() + "/fd_sink_XXXXXX";
        const int file = ::mkstemp(path.data());
        ASSERT_GE(file, 0);
        ::unlink(path.c_str());
        std::string before;
        int fd = file;
        int pipe_ends[2] = {-1, -1};
        std::thread drain;
        std::string drained;
        if (target == Target::WithContent) {
            before = "old";
            ASSERT_EQ(::write(file, before.data(), before.size()), 3);
        } else if (target == Target::Appended) {
            ASSERT_EQ(::fcntl(file, F_SETFL, O_APPEND), 0);
        } else if (target == Target::Pipe) {
            ASSERT_EQ(::pipe(pipe_ends), 0);
            fd = pipe_ends[1];
            drain = std::thread([&] { drained = read_all(pipe_ends[0]); });
        }
        {
            tavo::files::FdSink sink(fd, target != Target::NotReserved);
            MemorySource source(doc, 3);
            auto outcome = tavo::files::convert_stream(source, sink, options);
            ASSERT_TRUE(outcome) << outcome.error().message;
            EXPECT_EQ(outcome->bytes_written, expected.size());
            struct stat info;
            ASSERT_EQ(::fstat(file, &info), 0);
            if (target == Target::NewFile) {
                // Where the file system can reserve room: it holds a step of it.
                if (sink.reserved() != 0) {
                    EXPECT_EQ(sink.reserved(), tavo::files::FdSink::kReserveStep);
                    EXPECT_GE(static_cast<std::uint64_t>(info.st_blocks) * 512, tavo::files::FdSink::kReserveStep);
                }
            } else {
                EXPECT_EQ(sink.reserved(), 0u);
            }
            EXPECT_EQ(static_cast<std::size_t>(info.st_size),
                      target == Target::Pipe ? 0 : before.size() + expected.size());
        }
        if (target == Target::Pipe) {
            ::close(pipe_ends[1]);
            drain.join();
            ::close(pipe_ends[0]);
            EXPECT_TRUE(drained == expected);
        } else {
            struct stat info;
            ASSERT_EQ(::fstat(file, &info), 0);
            EXPECT_LT(static_cast<std::uint64_t>(info.st_blocks) * 512, before.size() + expected.size() + (1u << 20))
                << "the room reserved beyond the end is given back";
            ASSERT_EQ(::lseek(file, 0, SEEK_SET), 0);
            EXPECT_TRUE(read_all(file) == before + expected);
        }
        ::close(file);
    }
}
