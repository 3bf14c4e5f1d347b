#pragma once
// The head and end of a conversion: the header record names the columns, the
// sampled rows decide their types, the file starts with both (the file header
// and the table metadata sections) and ends with the table end.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/convert/null_tokens.hpp"
#include "src/convert/row_queue.hpp"
#include "src/csv/csv_reader.hpp"
#include "src/text/infer.hpp"
#include "tavo/common/value_type.hpp"
#include "tavo/result.hpp"
#include "tavo/writer/tavo_writer.hpp"

namespace tavo::convert {

using csv::CsvReader;

// The header's fields, or the reader's error behind "CSV header error: ". A
// document without any record has no columns. Without `has_header`, the first
// record's fields (whose count is the table's width), or its error behind
// "CSV parse error: ": it is data.
tavo::Expected<std::vector<std::string>, std::string> read_header(CsvReader& reader, bool has_header = true);

// Reads up to `rows` more sampled rows into `queue` and gives the rows it
// then holds to `types` (so a queue is given once, after its one fill); the
// reader's error comes back behind "CSV parse error: ".
// With `nulls`, the queued cells that are null tokens are made empty first.
// With `fields`, type c is that of the queue's column fields[c] (the others
// are not looked at); without, of its column c.
tavo::Expected<void, std::string> take_sample(RowQueue& queue, std::uint64_t rows, text::ColumnTypes& types,
                                              const NullTokens* nulls = nullptr,
                                              const std::vector<std::size_t>* fields = nullptr);

// Writes the FileHeader section (version 1.0) and the TableMetadata section
// ("TableColumns" and each column's name and type); a writer error comes back
// behind "TAVO write error: ".
tavo::Expected<void, std::string> write_table_head(tavo::TavoWriter& writer, const std::vector<std::string>& names,
                                                   const std::vector<tavo::ValueType>& types);

// Writes the TableEnd section, which cannot fail.
void write_table_end(tavo::TavoWriter& writer);

}  // namespace tavo::convert
