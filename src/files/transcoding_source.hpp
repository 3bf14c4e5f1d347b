#pragma once
// A source of UTF-8 text over a source in another encoding: the bytes it reads
// are transcoded window by window (encoding::Transcoder) as the converter asks
// for them, so the document is never held whole in either form. The converter
// reads it as it would a pipe: once, from the start.

#include <atomic>
#include <cstddef>
#include <memory>

#include "src/encoding/transcoder.hpp"
#include "src/files/byte_source.hpp"

namespace tavo::files {

class TranscodingSource final : public ByteSource {
public:
    // `raw` (in `encoding`) must outlive this source.
    TranscodingSource(ByteSource& raw, encoding::Encoding encoding);

    // UTF-8 text, as much as is ready up to `n` bytes (0 at the end). Text
    // with no UTF-8 reading fails with the transcoder's message
    // ("invalid UTF-16 at byte N: ...").
    tavo::Expected<std::size_t, IoError> read(char* into, std::size_t n, const std::atomic<bool>& cancelled) override;

    // Starts again from the raw source's start (which it must be able to
    // rewind to), as a new source over it would.
    tavo::Expected<void, IoError> restart();

    // Raw bytes transcoded per read of the source.
    static constexpr std::size_t kWindow = std::size_t{64} << 10;

private:
    // Reads and transcodes the next window into the held text; false with
    // the failure where that fails.
    tavo::Expected<void, IoError> refill(const std::atomic<bool>& cancelled);

    ByteSource& raw_;
    encoding::Transcoder transcoder_;
    std::unique_ptr<char[]> in_;
    std::unique_ptr<char[]> out_;
    std::size_t out_begin_ = 0;  // the held text not yet given: out_[out_begin_, out_end_)
    std::size_t out_end_ = 0;
    bool raw_ended_ = false;
    bool finished_ = false;
};

}  // namespace tavo::files
