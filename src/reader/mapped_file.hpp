#pragma once
// A file mapped read-only into memory, as the bytes a reader decodes.

#include <memory>
#include <string>

#include "src/reader/byte_source.hpp"
#include "tavo/result.hpp"

namespace tavo_reader {

class MappedFile final : public ByteSource {
public:
    // The whole file, or an error text naming the system call and errno's text.
    // An empty file is represented without a mapping.
    static tavo::Expected<std::shared_ptr<MappedFile>, std::pair<int, std::string>> open(const std::string& path);
    ~MappedFile() override;

    void release_range(std::size_t begin, std::size_t end) const noexcept override;

private:
    MappedFile(const std::uint8_t* data, std::size_t size, void* mapping) noexcept
        : ByteSource(data, size), mapping_(mapping) {}

    void* mapping_;
};

}  // namespace tavo_reader
