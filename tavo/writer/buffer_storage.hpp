#pragma once
// Where a ByteBuffer keeps its bytes. By default a malloc'd block; the module
// boundary plugs in storage that is the Python bytes object it will return, so
// the finished file needs no second full copy.

#include <cstddef>
#include <cstdint>

namespace tavo {

class BufferStorage {
public:
    virtual ~BufferStorage() = default;

    // Resizes the block `data` (nullptr before the first call) to hold `capacity`
    // bytes, keeping its first `size` bytes, and returns where the block now is.
    // Returns nullptr when memory runs out; the storage then owns no block any more.
    virtual std::uint8_t* resize(std::uint8_t* data, std::size_t size,
                                 std::size_t capacity) noexcept = 0;
    // Releases the block, if the storage still has one.
    virtual void release(std::uint8_t* data) noexcept = 0;
};

}  // namespace tavo
