#pragma once
// The plain byte-at-a-time reading of the CSV dialect, with owned fields and its
// own line counting: the oracle that the bitmap-driven CsvReader is compared with.
// Slow and obvious on purpose.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/csv/csv_reader.hpp"
#include "tavo/common/utf8_check.hpp"

namespace csvtavotest {

struct ReferenceResult {
    std::vector<std::vector<std::string>> records;
    std::string error;  // empty when the whole document was read
};

inline ReferenceResult reference_read(std::string_view doc) {
    ReferenceResult out;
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
                    if (c == '"') {
                        state = Quoted;
                        ++i;
                    } else {
                        state = Unquoted;
                    }
                    break;
                case Unquoted:
                case AfterQuote:
                    if (c == ',') {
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
                    if (c == '"') {
                        if (i + 1 < n && doc[i + 1] == '"') {
                            field.push_back('"');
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

}  // namespace csvtavotest
