#pragma once
// Transcoding a document to UTF-8, window by window, for the readers above,
// which read only UTF-8.
//
// The encodings, by the names the converter's option takes:
//   "utf8"        the document is read as it is (and validated by the reader);
//                 a transcoder of it copies bytes and checks nothing.
//   "utf8-lossy"  each ill-formed sequence becomes U+FFFD, one for each maximal
//                 subpart (the longest prefix of a well-formed sequence, or one
//                 byte when there is none): the replacement that CPython's
//                 bytes.decode("utf-8", "replace") makes.
//   "latin-1"     each byte is the code point of its value, U+0000..U+00FF.
//   "cp1252"      Windows-1252 as the web platform reads it: Latin-1, except
//                 that 0x80..0x9F are the punctuation, currency and letters of
//                 the code page; the five bytes it leaves unassigned (0x81, 0x8D,
//                 0x8F, 0x90, 0x9D) are the C1 controls of their value.
//   "utf-16"      a byte-order mark FF FE (little-endian) or FE FF (big-endian)
//                 at the start decides the byte order and is not output; without
//                 one the text is little-endian. A surrogate that is not half of
//                 a high-low pair, or a last byte without its partner, is an
//                 error (TranscodeError), at the byte where that unit begins. A
//                 further U+FEFF after the mark is text.
// A UTF-8 byte-order mark in the output (one that "utf8-lossy" passes through,
// or a U+FEFF after a UTF-16 mark) is left for the reader to skip.
//
// Streaming: transcode() takes the input in windows of any size, and a sequence
// may be cut anywhere between two of them: the transcoder holds the bytes of a
// sequence the window cuts (at most three) and completes it from the next
// window, or in finish() once the input has ended. It writes into room the
// caller owns and never holds more than those three bytes, so a document of any
// size is transcoded in the memory of one window.
//
// Speed: ASCII, the bulk of most CSV text, is copied 32 bytes at a time (16
// on processors without AVX2, and for UTF-16). Other bytes of the single-byte
// encodings go through a table without a branch on their length, except that
// Latin-1 expands them 8 at a time by a byte shuffle where AVX2 is present.
// Lossy UTF-8 is checked by the common validator and copied where it is
// well-formed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::encoding {

enum class Encoding : std::uint8_t { Utf8, Utf8Lossy, Latin1, Cp1252, Utf16 };

// The encoding of an option's name ("utf8", "utf8-lossy", "latin-1", "cp1252",
// "utf-16"; exactly these), or nothing for any other text.
std::optional<Encoding> encoding_named(std::string_view name) noexcept;
std::string_view encoding_name(Encoding encoding) noexcept;

// Input that has no UTF-8 reading: only UTF-16 has such input.
struct TranscodeError {
    enum class Kind : std::uint8_t {
        UnpairedSurrogate,  // a low surrogate first, or a high one without a low one after it
        OddByteCount,       // the input ends one byte into a code unit
    };
    Kind kind = Kind::UnpairedSurrogate;
    std::uint64_t byte = 0;  // where the faulty code unit begins, from the input's first byte
    std::uint16_t unit = 0;  // the surrogate, for UnpairedSurrogate

    // "invalid UTF-16 at byte N: unpaired surrogate 0xD83D", or
    // "invalid UTF-16 at byte N: odd number of bytes".
    std::string message() const;
};

struct TranscodeStep {
    std::size_t consumed = 0;  // input bytes taken, any the transcoder now holds included
    std::size_t produced = 0;  // UTF-8 bytes written
    bool failed = false;       // the input has no UTF-8 reading: Transcoder::error() says where
};

class Transcoder {
public:
    // `baseline_only`: the SSE2 loops even where the processor has AVX2 (for
    // the tests, which run both).
    explicit Transcoder(Encoding encoding, bool baseline_only = false) noexcept;

    Encoding encoding() const noexcept { return encoding_; }

    // The most UTF-8 bytes one transcode() of n input bytes writes, whatever
    // the transcoder holds from before: with room this large it takes all n.
    static constexpr std::size_t max_output(Encoding encoding, std::size_t n) noexcept {
        switch (encoding) {
            case Encoding::Utf8: return n;
            case Encoding::Latin1: return 2 * n;
            case Encoding::Cp1252: return 3 * n;
            case Encoding::Utf8Lossy: return 3 * n + 3;
            case Encoding::Utf16: return n + n / 2 + 6;
        }
        return 3 * n + 6;
    }
    // finish() writes at most this many bytes.
    static constexpr std::size_t kMaxFinishOutput = 3;

    // Transcodes the next window [in, in + n) into [out, out + room). Stops
    // early only when the room is full: then consumed < n, and the caller calls
    // again with the rest of the window (in + consumed) once it has made room.
    // Room of 4 bytes or more always takes something. After a failure every
    // further call fails again, and what the failing call wrote is not to be
    // used.
    TranscodeStep transcode(const char* in, std::size_t n, char* out, std::size_t room) noexcept;

    // The input has ended: writes what the held bytes stand for (a U+FFFD for a
    // cut UTF-8 sequence) or fails on them (a cut UTF-16 unit). `room` must be
    // at least kMaxFinishOutput.
    TranscodeStep finish(char* out, std::size_t room) noexcept;

    // Why the last call failed.
    const TranscodeError& error() const noexcept { return error_; }

    // Input bytes consumed so far.
    std::uint64_t consumed_total() const noexcept { return total_in_; }

private:
    TranscodeStep fail(TranscodeError error) noexcept;
    TranscodeStep single_byte(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t room) noexcept;
    TranscodeStep utf8_lossy(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t room) noexcept;
    TranscodeStep utf16(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t room) noexcept;

    Encoding encoding_;
    bool avx2_;
    bool failed_ = false;
    bool order_pending_ = true;  // UTF-16: the byte order is not decided yet
    bool big_endian_ = false;
    std::uint8_t held_len_ = 0;
    std::uint8_t held_[3] = {};
    std::uint64_t total_in_ = 0;
    TranscodeError error_{};
};

// A whole document at once, into a string of its own (for tests and tools; the
// converter streams): the text, or the error and no text.
struct TranscodedText {
    std::string text;
    std::optional<TranscodeError> error;
};
TranscodedText transcode_whole(Encoding encoding, std::string_view input, bool baseline_only = false);

}  // namespace tavo::encoding
