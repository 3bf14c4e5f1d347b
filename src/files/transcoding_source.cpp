// TranscodingSource: a source in another encoding read as UTF-8, window by window.
#include "src/files/transcoding_source.hpp"

#include <algorithm>
#include <cstring>

namespace tavo::files {

namespace {

// The most text one full window can yield, by the Utf8Lossy bound whatever the encoding, plus what
// finish() may add and 16 spare bytes. Both refill() and the direct path of read() count on a
// window's output fitting in this room.
constexpr std::size_t kOutRoom =
    encoding::Transcoder::max_output(encoding::Encoding::Utf8Lossy, TranscodingSource::kWindow) +
    encoding::Transcoder::kMaxFinishOutput + 16;

}  // namespace

TranscodingSource::TranscodingSource(ByteSource& raw, encoding::Encoding encoding)
    : raw_(raw), transcoder_(encoding), in_(new char[kWindow]), out_(new char[kOutRoom]) {}

tavo::Expected<void, IoError> TranscodingSource::refill(const std::atomic<bool>& cancelled) {
    // Emptied first, so that each early return below leaves no held text.
    out_begin_ = 0;
    out_end_ = 0;
    // finish() runs one call after the end was met, since it may still have text to give for input
    // held back.
    if (raw_ended_) {
        const encoding::TranscodeStep last = transcoder_.finish(out_.get(), kOutRoom);
        if (last.failed) return tavo::unexpected(IoError{0, transcoder_.error().message()});
        out_end_ = last.produced;
        finished_ = true;
        return {};
    }
    auto got = raw_.read(in_.get(), kWindow, cancelled);
    if (!got) return tavo::unexpected(std::move(got).error());
    if (*got == 0) {
        // The end of the input, or a cancelled read (which the converter sees
        // for itself).
        if (cancelled.load(std::memory_order_relaxed)) return {};
        // Not finished yet: the next refill() runs the transcoder's finish().
        raw_ended_ = true;
        return {};
    }
    // The room holds the most any window can give: the whole window is taken.
    const encoding::TranscodeStep step = transcoder_.transcode(in_.get(), *got, out_.get(), kOutRoom);
    if (step.failed) return tavo::unexpected(IoError{0, transcoder_.error().message()});
    out_end_ = step.produced;
    return {};
}

tavo::Expected<void, IoError> TranscodingSource::restart() {
    // Rewound first: if that fails, the state here is untouched.
    if (auto back = raw_.rewind(0); !back) return tavo::unexpected(std::move(back).error());
    // A new transcoder drops what the old one carried over from the last window.
    transcoder_ = encoding::Transcoder(transcoder_.encoding());
    out_begin_ = 0;
    out_end_ = 0;
    raw_ended_ = false;
    finished_ = false;
    return {};
}

tavo::Expected<std::size_t, IoError> TranscodingSource::read(char* into, std::size_t n,
                                                             const std::atomic<bool>& cancelled) {
    // Room for the most a window gives: transcoded straight into it.
    while (out_begin_ == out_end_ && n >= kOutRoom && !raw_ended_ && !finished_) {
        if (cancelled.load(std::memory_order_relaxed)) return std::size_t{0};
        auto got = raw_.read(in_.get(), kWindow, cancelled);
        if (!got) return tavo::unexpected(std::move(got).error());
        if (*got == 0) {
            if (cancelled.load(std::memory_order_relaxed)) return std::size_t{0};
            raw_ended_ = true;
            // The loop below takes over: it calls refill(), which finishes the transcoder.
            break;
        }
        const encoding::TranscodeStep step = transcoder_.transcode(in_.get(), *got, into, n);
        if (step.failed) return tavo::unexpected(IoError{0, transcoder_.error().message()});
        // A window that yields no text is followed by another, because returning 0 would mean the
        // end.
        if (step.produced != 0) return step.produced;
    }
    // One refill may give nothing, as when it just notes the end, so this repeats until there is
    // text or finished_ is set.
    while (out_begin_ == out_end_) {
        if (finished_ || cancelled.load(std::memory_order_relaxed)) return std::size_t{0};
        if (auto filled = refill(cancelled); !filled) return tavo::unexpected(std::move(filled).error());
        if (out_begin_ == out_end_ && cancelled.load(std::memory_order_relaxed)) return std::size_t{0};
    }
    // With 100 bytes held and n = 30, successive calls give 30, 30, 30 and 10.
    const std::size_t take = std::min(n, out_end_ - out_begin_);
    std::memcpy(into, out_.get() + out_begin_, take);
    out_begin_ += take;
    return take;
}

}  // namespace tavo::files
