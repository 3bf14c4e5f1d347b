#pragma once
// A whole file decoded at once: its metadata and every slice.

#include <memory>

#include "src/reader/byte_source.hpp"
#include "src/reader/table_data.hpp"
#include "tavo/reader/format_error.hpp"
#include "tavo/reader/value_reader.hpp"

namespace tavo_reader {

tavo::ReadResult<std::shared_ptr<const TableData>> decode_table(std::shared_ptr<const ByteSource> source,
                                                                 tavo::ReadOptions options = {});

// Only the header and the table metadata.
tavo::ReadResult<std::shared_ptr<const tavo::FileMetadata>> decode_metadata(const ByteSource& source);

}  // namespace tavo_reader
