#pragma once
// The options of one conversion, whichever way it runs (csv_to_tavo over a
// document in memory, the file converter over a source), and their one check.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/csv/dialect.hpp"
#include "src/encoding/transcoder.hpp"
#include "tavo/common/value_type.hpp"
#include "tavo/result.hpp"

namespace tavo::convert {

// sample_rows for a sample of every data record: more than any document has.
inline constexpr std::uint64_t kAllRows = UINT64_MAX;

// Every option that changes what a conversion reads or writes, as the caller
// gives it (text in UTF-8). Each field is checked by check_options() and
// nowhere else; a field added here is checked there, before anything is read,
// so every way of running fails alike. The defaults are csv_to_tavo's.
struct ConversionOptions {
    // Rows per TableSlice section: every slice but the last holds this many.
    std::uint64_t chunk_size = 10000;
    // Data rows, at most, that the column types are inferred from; kAllRows:
    // every one (a document in memory is then inferred a batch at a time,
    // a source that can be read again in a first reading of its own).
    std::uint64_t sample_rows = 1000;

    // The field separator: one ASCII character other than NUL, CR and LF.
    std::string separator = ",";
    // The quote character (as the separator, and another one), or none: no
    // quoting, every byte but the separator and the line ends is text.
    std::optional<std::string> quote_char = std::string("\"");
    // Whether the first record names the columns. Without one, the first
    // record is data and the columns are column_1 to column_W, W its width.
    bool has_header = true;
    // The names of the columns, in place of the header's (or of column_1...);
    // as many as the table has columns, which the first record tells.
    std::optional<std::vector<std::string>> column_names = std::nullopt;
    // Lines skipped after a byte-order mark, before anything is read.
    std::uint64_t skip_rows = 0;
    // Lines that begin with this text where a record would begin are skipped
    // (not empty, no CR or LF); none by default.
    std::optional<std::string> comment_prefix = std::nullopt;
    // The document's encoding (encoding_named()); other than "utf8", it is
    // transcoded to UTF-8 before it is read.
    std::string encoding = "utf8";

    // Texts that stand for a missing value: a cell (after unquoting and
    // decoding) equal to one is taken as an empty cell, by inference and when
    // it is stored. None by default.
    std::vector<std::string> null_values = {};
    // Columns whose type is given, not inferred: each column of that name is
    // of that type (Bool, Int, Long, Float, Double or String); a name that is
    // no column's fails the conversion once the header is read.
    std::vector<std::pair<std::string, tavo::ValueType>> schema_overrides = {};
    // The first non-empty cell in document order that its column's type does
    // not accept fails the conversion ("CSV value error: ..."), rather than
    // being stored as invalid.
    bool strict = false;
    // The columns kept, by name (every column of a name is): the others are
    // read and checked as any field is, but not converted. A name that is no
    // column's fails the conversion once the header is read. None: every
    // column; an empty list is refused.
    std::optional<std::vector<std::string>> columns = std::nullopt;

    // The CSV rules of these options (check_options() passed). Its comment
    // prefix views comment_prefix: the options outlive the readers.
    csv::Dialect dialect() const noexcept;
    // The encoding (check_options() passed).
    encoding::Encoding encoding_kind() const noexcept;
};

// Nothing when `options` can be used; otherwise the one message the
// conversion fails with, naming the option ("chunk_size must be at least 1",
// "separator must be one ASCII character other than NUL, CR and LF", ...),
// before it reads anything.
tavo::Expected<void, std::string> check_options(const ConversionOptions& options);

// The names of a table `width` columns wide: the header's `header` (with a
// header), or column_1 to column_W, or the given column_names; or the message
// that column_names has not `width` names.
tavo::Expected<std::vector<std::string>, std::string> column_names_for(const ConversionOptions& options,
                                                                       std::vector<std::string> header,
                                                                       std::size_t width);

// The fields of a record that become the output columns: output column c is
// field fields[c] of each record (increasing), of the `width` fields every
// record is read as. All of them (fields[c] == c) unless columns are chosen.
struct ColumnPick {
    std::size_t width = 0;
    std::vector<std::size_t> fields;

    bool all() const noexcept { return fields.size() == width; }
};

// The fields that the options' columns keep of a table whose columns are
// `names` (all of them without columns), or the message that one of its names
// is no column's.
tavo::Expected<ColumnPick, std::string> pick_columns(const ConversionOptions& options,
                                                     const std::vector<std::string>& names);

// `text` (UTF-8) as Python's repr() of that str writes it: in single quotes
// (double ones when it holds a single quote and no double one), with the
// backslash, the quote and the control characters escaped.
std::string python_repr(std::string_view text);

// Applies the options' schema_overrides to the `types` of the output columns
// `pick` keeps of the table's columns `names`: each overridden output column
// gets its type and a false in `inferred` (one flag per output column, true
// for the others). Or the message that an override names no column of the
// table (one that names only columns left out applies to none).
tavo::Expected<void, std::string> apply_overrides(const ConversionOptions& options,
                                                  const std::vector<std::string>& names, const ColumnPick& pick,
                                                  std::vector<tavo::ValueType>& types, std::vector<bool>& inferred);

}  // namespace tavo::convert
