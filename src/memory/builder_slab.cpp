// BuilderSlab: the one block of memory a chunk's column builders share.
#include "src/memory/builder_slab.hpp"

namespace tavo::memory {

BuilderSlab::~BuilderSlab() { free_page_block(data_); }

std::byte* BuilderSlab::room(std::size_t bytes) {
    if (bytes <= capacity_ && data_ != nullptr) return data_;
    free_page_block(data_);
    data_ = nullptr;
    capacity_ = 0;
    std::size_t size = bytes;
    data_ = allocate_page_block(size, pages_);
    capacity_ = size;
    return data_;
}

}  // namespace tavo::memory
