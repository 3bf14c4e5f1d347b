#pragma once
// The head of a conversion: the header record names the columns, the sampled
// rows decide their types, and the file starts with both (the file header and
// the table metadata sections).

#include <string>
#include <string_view>
#include <vector>

#include "src/csv/csv_reader.hpp"
#include "src/convert/row_queue.hpp"
#include "tavo/result.hpp"
#include "tavo/common/value_type.hpp"
#include "tavo/writer/tavo_writer.hpp"

namespace tavo::convert {

using csv::CsvReader;

// The header's fields, or the reader's error behind "CSV header error: ". A
// document without any record has no columns.
tavo::Expected<std::vector<std::string>, std::string> read_header(CsvReader& reader);

// One type per column, inferred from every row the queue holds; cells inside
// `region`, the document they were read from, may be read around
// (TypeInference::read_ahead_within).
std::vector<tavo::ValueType> infer_column_types(const RowQueue& sample, std::string_view region = {});

// Writes the FileHeader section (version 1.0) and the TableMetadata section
// ("TableColumns" and each column's name and type); a writer error comes back
// behind "TAVO write error: ".
tavo::Expected<void, std::string> write_table_head(tavo::TavoWriter& writer, const std::vector<std::string>& names,
                                                   const std::vector<tavo::ValueType>& types);

}  // namespace tavo::convert
