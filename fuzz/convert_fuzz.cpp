// libFuzzer target: the whole conversion.
//
// The first two input bytes choose chunk_size and sample_rows; the rest is the
// CSV document. Either the output is a well-formed TAVO file (by the structural
// validator) whose columns are the header's fields and whose slices hold all the
// data records, chunk_size rows each except a shorter last one; or the failure
// message is exactly the stage prefix followed by the reader's error text, or
// "chunk_size must be at least 1". A write error cannot arise from documents this
// small, so one is a finding too.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/lib/convert.hpp"
#include "tests/cpp/lib/csv_reference.hpp"
#include "tests/cpp/support/tavo_validator.hpp"

namespace {

[[noreturn]] void finding(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "convert_fuzz: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

// Mostly small values, so that chunks and samples cut through the fuzzer's short
// documents; sometimes the defaults and the extremes.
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

    const auto result = csvtavo::convert_csv_to_tavo(doc, chunk_size, sample_rows);

    if (chunk_size == 0) {
        if (result) finding("chunk_size 0 was accepted");
        if (result.error() != "chunk_size must be at least 1") finding("wrong chunk_size message", result.error());
        return 0;
    }

    const auto reference = csvtavotest::reference_read(doc);
    if (!reference.error.empty()) {
        if (result) finding("a document with invalid UTF-8 was converted", reference.error);
        const char* prefix = reference.records.empty() ? "CSV header error: " : "CSV parse error: ";
        if (result.error() != prefix + reference.error) {
            finding("failure message is not the stage prefix and the reader's text",
                    result.error() + " / expected " + prefix + reference.error);
        }
        return 0;
    }
    if (!result) finding("a readable document failed", result.error());

    const tavo::ByteBuffer& file = result.value();
    const auto summary = tavotest::validate_tavo(
        std::span<const std::uint8_t>(file.data(), file.size()), tavotest::Strictness::Converter);
    if (!summary) finding("malformed output", summary.error().to_string());

    const std::size_t header_fields = reference.records.empty() ? 0 : reference.records[0].size();
    const std::uint64_t data_records = reference.records.empty() ? 0 : reference.records.size() - 1;
    if (summary->columns.size() != header_fields) finding("column count is not the header's field count");
    for (std::size_t c = 0; c < header_fields; ++c) {
        if (summary->columns[c].name != reference.records[0][c]) finding("a column name is not its header field");
        if (sample_rows == 0 && summary->columns[c].type != 0x0A) finding("a column without sample is not String");
    }
    if (summary->row_count != data_records) {
        finding("rows across slices differ from the data records",
                std::to_string(summary->row_count) + " vs " + std::to_string(data_records));
    }
    const auto& slices = summary->slice_rows;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        const bool last = i + 1 == slices.size();
        if (last ? (slices[i] < 1 || slices[i] > chunk_size) : slices[i] != chunk_size) {
            finding("slice sizes do not follow chunk_size");
        }
    }
    return 0;
}
