#pragma once
// A whole document in memory, converted under any options: UTF-8 text is read
// in place (convert::convert_csv_to_tavo, csv_to_tavo's own path); text in
// another encoding goes through the file pipeline from a memory source,
// transcoded window by window as it is read, into a memory sink. Either way
// the result is the one the file converter writes for the same bytes.

#include <atomic>
#include <cstddef>
#include <string_view>

#include "src/convert/cell_counts.hpp"
#include "src/convert/conversion_options.hpp"
#include "src/files/byte_sink.hpp"
#include "src/files/byte_source.hpp"
#include "src/files/file_converter.hpp"
#include "tavo/result.hpp"
#include "tavo/writer/byte_buffer.hpp"

namespace tavo::files {

// A document held in memory, read once (or again, at any place).
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view document) noexcept : document_(document) {}
    tavo::Expected<std::size_t, IoError> read(char* into, std::size_t n, const std::atomic<bool>& cancelled) override;
    bool can_rewind() const noexcept override { return true; }
    tavo::Expected<void, IoError> rewind(std::uint64_t position) override;
    tavo::Expected<std::size_t, IoError> read_at(std::uint64_t position, char* into, std::size_t n) override;

private:
    std::string_view document_;
    std::size_t at_ = 0;
};

// Collects what is written.
class BufferSink final : public ByteSink {
public:
    tavo::Expected<void, IoError> write(const std::uint8_t* bytes, std::size_t n) override;
    tavo::ByteBuffer& bytes() noexcept { return bytes_; }

private:
    tavo::ByteBuffer bytes_;
};

// The TAVO file of `document` under `options`, or why there is none (a
// Conversion failure carries csv_to_tavo's message, or the options' or the
// transcoder's). `threads` (at least 1) convert a transcoded document. With a
// `report`, it gets every output column and its cells stored as empty or
// invalid.
tavo::Expected<tavo::ByteBuffer, ConversionFailure> convert_document(std::string_view document,
                                                                     const tavo::convert::ConversionOptions& options,
                                                                     unsigned threads = 1,
                                                                     tavo::convert::ConversionReport* report = nullptr);

}  // namespace tavo::files
