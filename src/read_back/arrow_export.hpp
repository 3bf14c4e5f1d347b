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

#include "src/read_back/arrow_c_abi.hpp"
#include "src/read_back/slice_source.hpp"
#include "src/read_back/table_data.hpp"

namespace tavo::read_back {

void export_schema(const tavo::FileMetadata& metadata, ArrowSchema* out);
void export_batch(std::shared_ptr<const SliceData> slice, const tavo::FileMetadata& metadata, ArrowArray* out);
void export_stream(std::shared_ptr<const tavo::FileMetadata> metadata, std::unique_ptr<SliceSource> slices,
                   ArrowArrayStream* out);

}  // namespace tavo::read_back
