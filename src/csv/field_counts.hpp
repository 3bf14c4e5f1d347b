#pragma once
// The number of fields of each record at the start of a CSV document, under a
// dialect, the lines to skip first and the text of comment lines: what the
// dialect detection (pytavo.sniff) weighs candidate dialects by. The records
// are read by CsvReader, so they are exactly the conversion's records.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/csv/dialect.hpp"

namespace tavo::csv {

struct FieldCountOptions {
    Dialect dialect;  // must be valid()
    // Lines skipped after a byte-order mark, before anything is read: each
    // ends at LF, CR LF or a lone CR, and no quote is read in them.
    std::uint64_t skip_rows = 0;
    // A line that begins with this text where a record would begin is skipped
    // up to its line end (its terminator too); empty: no comment lines.
    std::string_view comment_prefix;
    std::size_t max_records = SIZE_MAX;
};

// Appends to `counts` the field count of each record read from the start of
// `document` (UTF-8), at most `max_records` of them. A last record that the
// end of `document` cuts off inside an open quoted section is left out (a
// document cut short may have ended it anywhere); one cut off elsewhere is
// counted. Returns false, with the reader's message in `error`, on invalid
// UTF-8 in a record that would be counted.
bool count_fields(std::string_view document, const FieldCountOptions& options, std::vector<std::uint64_t>& counts,
                  std::string& error);

}  // namespace tavo::csv
