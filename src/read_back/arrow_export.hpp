#pragma once
// Decoded TAVO tables through the Arrow C data and C stream interfaces: a schema
// with one field per column, one record batch (a struct array) per table slice.
//
// Types: Bool boolean, Int int32, Long int64, Float float32, Double float64,
// String utf8, Binary binary, Opaque128 fixed_size_binary(16), Opaque64A-D
// uint64. Invalid cells are nulls. Each field carries its TAVO value type in its
// metadata under "tavo.value_type". Fixed-width values are handed over where the
// reader left them (in the file's memory when it was aligned); every array keeps
// its slice, and so the file, alive until it is released.
//
// The callbacks touch no interpreter state, so consumers may call them from any
// thread. Functions here throw std::bad_alloc only; the callbacks never throw.

#include <memory>
#include <optional>
#include <vector>

#include "src/read_back/arrow_c_abi.hpp"
#include "src/read_back/slice_source.hpp"
#include "src/read_back/table_data.hpp"

namespace tavo::read_back {

// Callers first refuse a metadata whose names cannot go (unexportable_name);
// a stream's get_schema refuses it with that text.
void export_schema(const tavo::FileMetadata& metadata, ArrowSchema* out);
// `columns`, when given, names the slice's column for each field of `metadata`
// (which then describes those columns); else field i is column i.
void export_batch(std::shared_ptr<const SliceData> slice, const tavo::FileMetadata& metadata, ArrowArray* out,
                  const std::vector<std::uint32_t>* columns = nullptr);
void export_stream(std::shared_ptr<const tavo::FileMetadata> metadata, std::unique_ptr<SliceSource> slices,
                   ArrowArrayStream* out, std::optional<std::vector<std::uint32_t>> columns = std::nullopt);

}  // namespace tavo::read_back
