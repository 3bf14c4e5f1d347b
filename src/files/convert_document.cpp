// convert_document: a document in memory under any options, in place or through the file pipeline.
#include "src/files/convert_document.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "src/convert/convert.hpp"

namespace tavo::files {

// at_ never passes the document's size, so the subtraction cannot wrap, and at the end take is 0,
// which callers read as the end of input. Nothing here waits, so the cancel flag is ignored.
tavo::Expected<std::size_t, IoError> MemorySource::read(char* into, std::size_t n, const std::atomic<bool>&) {
    const std::size_t take = std::min(n, document_.size() - at_);
    std::memcpy(into, document_.data() + at_, take);
    at_ += take;
    return take;
}

tavo::Expected<void, IoError> MemorySource::rewind(std::uint64_t position) {
    // Clamping before the cast keeps at_ within the document: position 500 in a 300-byte document
    // gives 300, and the next read returns 0.
    at_ = static_cast<std::size_t>(std::min<std::uint64_t>(position, document_.size()));
    return {};
}

tavo::Expected<std::size_t, IoError> MemorySource::read_at(std::uint64_t position, char* into, std::size_t n) {
    // Must come before the subtraction below, which would wrap for a position past the end. at_ is
    // left alone, so concurrent calls share no changing state.
    if (position >= document_.size()) return std::size_t{0};
    const std::size_t at = static_cast<std::size_t>(position);
    const std::size_t take = std::min(n, document_.size() - at);
    std::memcpy(into, document_.data() + at, take);
    return take;
}

tavo::Expected<void, IoError> BufferSink::write(const std::uint8_t* bytes, std::size_t n) {
    bytes_.append(bytes, n);
    return {};
}

tavo::Expected<tavo::ByteBuffer, ConversionFailure> convert_document(std::string_view document,
                                                                     const tavo::convert::ConversionOptions& options,
                                                                     unsigned threads,
                                                                     tavo::convert::ConversionReport* report) {
    // Options that fail the check also go this way, and encoding_kind() is asked only once they
    // have passed.
    if (auto checked = tavo::convert::check_options(options);
        !checked || options.encoding_kind() == encoding::Encoding::Utf8) {
        auto converted = tavo::convert::convert_csv_to_tavo(document, options, tavo::ByteBuffer(), report);
        if (!converted) {
            return tavo::unexpected(ConversionFailure{ConversionFailure::Kind::Conversion, converted.error(), 0});
        }
        return std::move(*converted);
    }
    MemorySource source(document);
    BufferSink sink;
    // For 1000 input bytes this asks for 1000 + 250 + 256 = 1506.
    sink.bytes().reserve_extra(document.size() + document.size() / 4 + 256);
    FileConversionOptions file_options;
    // Assigns only the base part; the fields FileConversionOptions adds keep their defaults,
    // except threads, set next.
    static_cast<tavo::convert::ConversionOptions&>(file_options) = options;
    file_options.threads = std::max(threads, 1u);
    auto outcome = convert_stream(source, sink, file_options);
    if (!outcome) return tavo::unexpected(std::move(outcome).error());
    // Reached only on success, so a failed stream leaves the caller's report untouched.
    if (report != nullptr) *report = std::move(outcome->columns);
    return std::move(sink.bytes());
}

}  // namespace tavo::files
