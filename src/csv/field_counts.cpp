// count_fields: the field counts of a document's first records, read by CsvReader.
#include "src/csv/field_counts.hpp"

#include "src/csv/csv_reader.hpp"
#include "src/csv/csv_rules.hpp"

namespace tavo::csv {

namespace {

// Just past the line end of the line that begins at `pos` (LF, CR LF or a lone
// CR), or the document's end; counts the line break in `line_breaks`.
std::size_t skip_line(std::string_view document, std::size_t pos, std::uint64_t& line_breaks) noexcept {
    const std::size_t end = document.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) return document.size();
    ++line_breaks;
    if (document[end] == '\r' && end + 1 < document.size() && document[end + 1] == '\n') return end + 2;
    return end + 1;
}

// Whether reading a record from `begin` (a record boundary) to the document's
// end, under `dialect`, ends inside a quoted section: the rules' own state
// machine, byte by byte.
bool ends_in_open_quote(std::string_view document, std::size_t begin, const Dialect& dialect) noexcept {
    if (!dialect.quote) return false;
    const ByteRules rules(dialect);
    Place place = Place::LineStart;
    for (std::size_t i = begin; i < document.size(); ++i) place = transition(place, kind_of(rules, document[i])).next;
    return place == Place::Quoted;
}

}  // namespace

bool count_fields(std::string_view document, const FieldCountOptions& options, std::vector<std::uint64_t>& counts,
                  std::string& error) {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    DocumentOrigin origin;
    std::size_t pos = document.starts_with(kBom) ? kBom.size() : 0;
    for (std::uint64_t i = 0; i < options.skip_rows && pos < document.size(); ++i) {
        pos = skip_line(document, pos, origin.line_breaks);
    }
    const std::string_view comment = options.comment_prefix;
    const auto comment_at = [&](std::size_t at) {
        return at != std::string_view::npos && document.substr(at, comment.size()) == comment;
    };
    FieldBuffer fields;
    CellArena arena;
    std::size_t read = 0;
    // A reader from `pos` on. Where a comment line begins a record, the lines
    // up to its end are passed over here and a new reader starts after it,
    // with the records, lines and bytes before it as its origin, so that its
    // messages are the whole document's.
    while (read < options.max_records) {
        if (!comment.empty()) {
            for (std::size_t start = document.find_first_not_of("\r\n", pos); comment_at(start);
                 start = document.find_first_not_of("\r\n", pos)) {
                origin.line_breaks += line_of(document.substr(pos, start - pos), start - pos) - 1;
                pos = skip_line(document, start, origin.line_breaks);
            }
        }
        origin.bytes = pos;
        CsvReader reader(document.substr(pos), origin, options.dialect);
        for (;;) {
            if (read == options.max_records) return true;
            const std::size_t begin = pos + reader.position();
            fields.clear();
            arena.reset();
            const ReadStatus status = reader.read_record(fields, arena);
            if (status == ReadStatus::End) return true;
            if (status == ReadStatus::Error) {
                error = reader.error_text();
                return false;
            }
            const std::size_t end = pos + reader.position();
            if (end == document.size() && ends_in_open_quote(document, begin, options.dialect)) return true;
            counts.push_back(fields.size());
            ++read;
            ++origin.records;
            // A comment where the next record would begin ends this reader.
            if (!comment.empty() && end < document.size() && comment_at(document.find_first_not_of("\r\n", end))) {
                origin.line_breaks += line_of(document.substr(pos, end - pos), end - pos) - 1;
                pos = end;
                break;
            }
        }
    }
    return true;
}

}  // namespace tavo::csv
