// libFuzzer target: the CSV reader alone.
//
// Any byte string is a document, read in a dialect its first byte picks (the
// default for most values, else one of a few separators and quotes, or none).
// Checked for every input:
//  - the bitmap-driven reader agrees with the byte-at-a-time reference reader on
//    every record and on the error text, with the default validation window and
//    with a tiny one that puts a window seam almost everywhere;
//  - position() never decreases and grows with every record; records_read()
//    counts the records;
//  - every record's fields re-join to a byte count that fits in the bytes the
//    record consumed, and when the record holds no quote byte (or the dialect
//    has none) they re-join, with separators, to exactly the consumed bytes
//    minus the line ends (and the byte-order mark);
//  - every field is valid UTF-8; after End or Error the reader stays there;
//  - read_columns, in batches into column-major storage after the header,
//    delivers the reference's records cut or padded to the header's width, and
//    the same error.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/csv/csv_reader.hpp"
#include "src/csv/dialect.hpp"
#include "src/memory/cell_arena.hpp"
#include "tests/cpp/csv/csv_reference.hpp"
#include "tests/cpp/support/tavo_validator.hpp"

namespace {

[[noreturn]] void finding(const char* what, std::size_t record) {
    std::fprintf(stderr, "csv_reader_fuzz: %s (record %zu)\n", what, record);
    std::abort();
}

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

// The dialect the first byte picks: its low three bits, 0 to 3 the default.
tavo::csv::Dialect dialect_of(std::string_view doc) {
    static const tavo::csv::Dialect others[] = {
        {'\t', '"'},
        {';', '\''},
        {'|', std::nullopt},
        {':', '*'},
    };
    const unsigned pick = doc.empty() ? 0 : static_cast<unsigned char>(doc[0]) & 7;
    return pick < 4 ? tavo::csv::Dialect{} : others[pick - 4];
}

csvtavotest::ReferenceResult read_checked(std::string_view doc, std::size_t window, const tavo::csv::Dialect& dialect) {
    csvtavotest::ReferenceResult out;
    tavo::csv::CsvReader reader(doc, window, dialect);
    tavo::memory::CellArena arena;
    tavo::csv::FieldBuffer fields;
    std::size_t last = reader.position();
    if (last != 0) finding("a fresh reader is not at byte 0", 0);
    for (;;) {
        fields.clear();
        const auto status = reader.read_record(fields, arena);
        const std::size_t now = reader.position();
        if (now < last) finding("position went backwards", out.records.size());
        if (now > doc.size()) finding("position past the end of the document", out.records.size());
        if (status == tavo::csv::ReadStatus::End) {
            fields.clear();
            if (reader.read_record(fields, arena) != tavo::csv::ReadStatus::End) {
                finding("a read after End did not report End", out.records.size());
            }
            break;
        }
        if (status == tavo::csv::ReadStatus::Error) {
            out.error = reader.error_text();
            fields.clear();
            if (reader.read_record(fields, arena) != tavo::csv::ReadStatus::Error ||
                reader.error_text() != out.error) {
                finding("a read after Error did not fail the same way", out.records.size());
            }
            break;
        }
        const std::size_t record = out.records.size();
        if (fields.empty()) finding("a record without fields", record);
        if (now == last) finding("a record consumed no bytes", record);
        if (reader.records_read() != record + 1) finding("records_read() is off", record);

        std::size_t joined = fields.size() - 1;  // the separators
        for (std::string_view f : fields) {
            joined += f.size();
            if (!tavotest::is_valid_utf8(f)) finding("a delivered field is not valid UTF-8", record);
        }
        std::string_view consumed = doc.substr(last, now - last);
        if (joined > consumed.size()) finding("fields hold more bytes than the record consumed", record);
        if (!dialect.quote || consumed.find(*dialect.quote) == std::string_view::npos) {
            std::string_view body = consumed;
            if (last == 0 && body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
            while (!body.empty() && is_line_end(body.front())) body.remove_prefix(1);
            while (!body.empty() && is_line_end(body.back())) body.remove_suffix(1);
            std::string rejoined;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (i) rejoined.push_back(dialect.separator);
                rejoined.append(fields[i]);
            }
            if (rejoined != body) finding("unquoted fields do not re-join to the record's bytes", record);
        }
        out.records.emplace_back(fields.begin(), fields.end());
        last = now;
    }
    return out;
}

// The records after the header as read_columns delivers them, `batch` at a
// time, each cut or padded to the header's width; the error text if any.
csvtavotest::ReferenceResult read_columns(std::string_view doc, std::size_t window, std::size_t batch,
                                          const tavo::csv::Dialect& dialect) {
    csvtavotest::ReferenceResult out;
    tavo::csv::CsvReader reader(doc, window, dialect);
    tavo::memory::CellArena arena;
    tavo::csv::FieldBuffer header;
    const auto first = reader.read_record(header, arena);
    if (first == tavo::csv::ReadStatus::Error) out.error = reader.error_text();
    if (first != tavo::csv::ReadStatus::Record) return out;
    out.records.emplace_back(header.begin(), header.end());
    const std::size_t width = header.size();
    std::vector<std::string_view> cells(width * batch);
    for (;;) {
        std::size_t delivered = 0;
        const auto status = reader.read_columns(cells.data(), batch, width, arena, batch, delivered);
        if (status == tavo::csv::ReadStatus::Error) {
            out.error = reader.error_text();
            break;
        }
        for (std::size_t r = 0; r < delivered; ++r) {
            std::vector<std::string> row;
            for (std::size_t c = 0; c < width; ++c) row.emplace_back(cells[c * batch + r]);
            out.records.push_back(std::move(row));
        }
        if (status == tavo::csv::ReadStatus::End) break;
        if (delivered != batch) finding("read_columns stopped short of its batch", out.records.size());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view doc(reinterpret_cast<const char*>(data), size);
    const tavo::csv::Dialect dialect = dialect_of(doc);
    const auto reference = csvtavotest::reference_read(doc, dialect);
    const auto wide = read_checked(doc, tavo::csv::CsvReader::kValidationWindow, dialect);
    if (wide.records != reference.records) finding("records differ from the reference reader", 0);
    if (wide.error != reference.error) finding("error text differs from the reference reader", 0);
    const auto narrow = read_checked(doc, 1 + size % 5, dialect);
    if (narrow.records != wide.records || narrow.error != wide.error) {
        finding("a small validation window changes the result", 0);
    }
    if (!wide.error.empty() && wide.error.rfind("CSV parse error: record ", 0) != 0) {
        finding("reader error without its fixed beginning", 0);
    }

    // Column-major batches: the reference records normalised to the header's
    // width. Records are compared only without an error: a batch that fails
    // leaves what it stored unspecified.
    csvtavotest::ReferenceResult expected;
    for (std::size_t r = 0; r < reference.records.size(); ++r) {
        std::vector<std::string> row = reference.records[r];
        if (r > 0) row.resize(reference.records[0].size());
        expected.records.push_back(std::move(row));
    }
    for (const std::size_t window : {tavo::csv::CsvReader::kValidationWindow, std::size_t{1} + size % 7}) {
        const auto columns = read_columns(doc, window, 1 + size % 61, dialect);
        if (columns.error != reference.error) finding("read_columns error differs from the reference reader", 0);
        if (columns.error.empty() && columns.records != expected.records) {
            finding("read_columns records differ from the reference reader", 0);
        }
    }
    return 0;
}
