#pragma once
// The oracle of one whole conversion, shared by the conversion fuzz target and
// the generated-document test: it runs convert_csv_to_tavo and checks the
// outcome against the byte-at-a-time reference reader, the structural
// validator and the plain reading of the cell forms.
//
// Either the output is a well-formed file whose columns are the header's
// fields, whose types are what inference gives for the sampled cells, whose
// elements and "IsInvalid" flags are what each cell denotes, and whose slices
// hold all data records, chunk_size rows each except a shorter last one; or the
// failure message is exactly the stage prefix and the reader's error text, or
// "chunk_size must be at least 1". Documents small enough to be checked this
// way cannot reach a write limit, so a write error is a fault too.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/convert/convert.hpp"
#include "tests/cpp/csv/csv_reference.hpp"
#include "tests/cpp/support/cell_oracle.hpp"
#include "tests/cpp/support/tavo_validator.hpp"

namespace tavotest {

// Returns the empty text when the conversion is right, else what is wrong.
inline std::string check_conversion(std::string_view doc, std::uint64_t chunk_size, std::uint64_t sample_rows) {
    const auto result = tavo::convert::convert_csv_to_tavo(doc, chunk_size, sample_rows);

    if (chunk_size == 0) {
        if (result) return "chunk_size 0 was accepted";
        if (result.error() != "chunk_size must be at least 1") return "wrong chunk_size message: " + result.error();
        return {};
    }

    const auto reference = csvtavotest::reference_read(doc);
    if (!reference.error.empty()) {
        if (result) return "a document with invalid UTF-8 was converted: " + reference.error;
        const std::string expected =
            (reference.records.empty() ? "CSV header error: " : "CSV parse error: ") + reference.error;
        if (result.error() != expected) {
            return "failure message \"" + result.error() + "\" is not \"" + expected + "\"";
        }
        return {};
    }
    if (!result) return "a readable document failed: " + result.error();

    const tavo::ByteBuffer& file = result.value();
    const auto summary = validate_tavo(std::span<const std::uint8_t>(file.data(), file.size()),
                                       Strictness::Converter, Cells::Collect);
    if (!summary) return "malformed output: " + summary.error().to_string();

    const std::size_t header_fields = reference.records.empty() ? 0 : reference.records[0].size();
    const std::uint64_t data_records = reference.records.empty() ? 0 : reference.records.size() - 1;
    if (summary->columns.size() != header_fields) return "column count is not the header's field count";
    if (summary->row_count != data_records) {
        return "rows across slices " + std::to_string(summary->row_count) + " differ from the data records " +
               std::to_string(data_records);
    }
    const auto& slices = summary->slice_rows;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        const bool last = i + 1 == slices.size();
        if (last ? (slices[i] < 1 || slices[i] > chunk_size) : slices[i] != chunk_size) {
            return "slice " + std::to_string(i) + " of " + std::to_string(slices[i]) +
                   " rows does not follow chunk_size " + std::to_string(chunk_size);
        }
    }

    const std::uint64_t sampled = std::min<std::uint64_t>(sample_rows, data_records);
    auto cell = [&](std::uint64_t row, std::size_t c) -> std::string_view {
        const auto& record = reference.records[1 + row];
        return c < record.size() ? std::string_view(record[c]) : std::string_view();
    };
    for (std::size_t c = 0; c < header_fields; ++c) {
        const std::string where = "column " + std::to_string(c);
        if (summary->columns[c].name != reference.records[0][c]) return where + ": name is not its header field";
        std::vector<std::string_view> sample;
        for (std::uint64_t r = 0; r < sampled; ++r) sample.push_back(cell(r, c));
        const std::uint8_t type = summary->columns[c].type;
        if (type != oracle_infer(sample)) {
            return where + ": type " + std::to_string(type) + " differs from inference over the sample";
        }
        const auto& cells = summary->cells[c];
        if (cells.elements.size() != data_records) return where + ": cells do not cover the rows";
        for (std::uint64_t r = 0; r < data_records; ++r) {
            const std::string wrong = oracle_check_cell(type, cell(r, c), cells.elements[r], cells.invalid[r]);
            if (!wrong.empty()) return where + ", row " + std::to_string(r) + ": " + wrong;
        }
    }
    return {};
}

}  // namespace tavotest
