#pragma once
// The plain byte-at-a-time reading of a CSV dialect, with owned fields and its
// own line counting: the oracle that the bitmap-driven CsvReader is compared with.
// Slow and obvious on purpose (and written apart from the rules it checks).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/csv/csv_reader.hpp"
#include "src/csv/dialect.hpp"
#include "tavo/common/utf8_check.hpp"

namespace csvtavotest {

struct ReferenceResult {
    std::vector<std::vector<std::string>> records;
    std::string error;  // empty when the whole document was read
};

inline ReferenceResult reference_read(std::string_view doc, const tavo::csv::Dialect& dialect = {}) {
    ReferenceResult out;
    const char separator = dialect.separator;
    const auto is_quote = [&](char c) { return dialect.quote.has_value() && c == *dialect.quote; };
    const std::size_t n = doc.size();
    std::size_t i = 0;
    std::uint64_t line = 1;
    auto consume = [&](std::size_t at) {
        // Line breaks: LF, or CR not followed by LF.
        if (doc[at] == '\n') ++line;
        if (doc[at] == '\r' && (at + 1 >= n || doc[at + 1] != '\n')) ++line;
    };
    bool first = true;
    for (;;) {
        const std::size_t record_byte = i;
        const std::uint64_t record_line = line;
        if (first && n >= 3 && doc.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
        first = false;
        while (i < n && (doc[i] == '\r' || doc[i] == '\n')) consume(i++);
        if (i >= n) return out;

        enum State { FieldStart, Unquoted, Quoted, AfterQuote } state = FieldStart;
        std::vector<std::string> fields;
        std::string field;
        bool record_done = false;
        while (!record_done) {
            if (i >= n) {
                fields.push_back(field);
                break;
            }
            const char c = doc[i];
            switch (state) {
                case FieldStart:
                    if (is_quote(c)) {
                        state = Quoted;
                        ++i;
                    } else {
                        state = Unquoted;
                    }
                    break;
                case Unquoted:
                case AfterQuote:
                    if (c == separator) {
                        fields.push_back(field);
                        field.clear();
                        state = FieldStart;
                        ++i;
                    } else if (c == '\r' || c == '\n') {
                        fields.push_back(field);
                        consume(i++);
                        if (c == '\r' && i < n && doc[i] == '\n') consume(i++);
                        record_done = true;
                    } else {
                        field.push_back(c);
                        ++i;
                    }
                    break;
                case Quoted:
                    if (is_quote(c)) {
                        if (i + 1 < n && is_quote(doc[i + 1])) {
                            field.push_back(c);
                            i += 2;
                        } else {
                            state = AfterQuote;
                            ++i;
                        }
                    } else {
                        field.push_back(c);
                        consume(i++);
                    }
                    break;
            }
        }
        for (std::size_t f = 0; f < fields.size(); ++f) {
            const std::size_t valid = tavo::utf8::valid_prefix_scalar(fields[f].data(), fields[f].size());
            if (valid < fields[f].size()) {
                out.error = tavo::csv::invalid_utf8_text(out.records.size(), record_line, f, record_byte, valid);
                return out;
            }
        }
        out.records.push_back(std::move(fields));
    }
}

// The same text in another dialect: every comma swapped with the separator and,
// where the dialect quotes, every double quote with its quote byte (without
// quoting, double quotes stay, as text). A document and its translation read
// to records that translate into each other.
inline std::string translate(std::string_view text, const tavo::csv::Dialect& dialect) {
    std::string out(text);
    for (char& c : out) {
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
    return out;
}

inline std::vector<std::vector<std::string>> translate(const std::vector<std::vector<std::string>>& records,
                                                       const tavo::csv::Dialect& dialect) {
    std::vector<std::vector<std::string>> out = records;
    for (auto& record : out) {
        for (std::string& field : record) field = translate(field, dialect);
    }
    return out;
}

}  // namespace csvtavotest
