#pragma once
// Decoded slices and tables as the module shares them with Python objects and
// with arrays handed out through the Arrow interface: whoever holds one keeps the
// file's bytes alive too.

#include <memory>
#include <vector>

#include "src/read_back/tavo_bytes.hpp"
#include "tavo/reader/decoded_slice.hpp"
#include "tavo/reader/file_metadata.hpp"

namespace tavo::read_back {

struct SliceData {
    std::shared_ptr<const TavoBytes> source;
    tavo::DecodedSlice slice;
};

struct TableData {
    std::shared_ptr<const TavoBytes> source;
    std::shared_ptr<const tavo::FileMetadata> metadata;
    std::vector<std::shared_ptr<const SliceData>> slices;
};

}  // namespace tavo::read_back
