#pragma once
// A whole file decoded at once: its metadata and every slice.

#include <memory>

#include "src/read_back/slice_source.hpp"
#include "src/read_back/table_data.hpp"
#include "src/read_back/tavo_bytes.hpp"
#include "tavo/reader/format_error.hpp"
#include "tavo/reader/value_reader.hpp"

namespace tavo::read_back {

// The slices and columns a plan asks for (FileSlices), with the metadata of
// those columns.
tavo::ReadResult<std::shared_ptr<const TableData>> decode_table(std::shared_ptr<const TavoBytes> source,
                                                                ReadPlan plan = {}, tavo::ReadOptions options = {});

// Only the header and the table metadata.
tavo::ReadResult<std::shared_ptr<const tavo::FileMetadata>> decode_metadata(const TavoBytes& source);

}  // namespace tavo::read_back
