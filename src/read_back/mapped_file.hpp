#pragma once
// A file mapped read-only into memory, as the bytes a reader decodes.

#include <memory>
#include <string>

#include "src/read_back/tavo_bytes.hpp"
#include "tavo/result.hpp"

namespace tavo::read_back {

class MappedFile final : public TavoBytes {
public:
    // The whole file, or an error text naming the system call and errno's text.
    // An empty file is represented without a mapping.
    static tavo::Expected<std::shared_ptr<MappedFile>, std::pair<int, std::string>> open(const std::string& path);
    ~MappedFile() override;

    void release_range(std::size_t begin, std::size_t end) const noexcept override;
    // Refuses a file that is now shorter than when it was mapped. Only a check
    // at one moment: a file cut while a slice is decoded from it, or after values
    // were handed out in place, still ends the process when the lost pages are
    // read, as with any mapped file.
    std::optional<tavo::FormatError> check_intact() const override;

private:
    MappedFile(const std::uint8_t* data, std::size_t size, void* mapping, int fd) noexcept
        : TavoBytes(data, size), mapping_(mapping), fd_(fd) {}

    void* mapping_;
    int fd_;  // kept open to see the file's size; -1 for an empty file
};

}  // namespace tavo::read_back
