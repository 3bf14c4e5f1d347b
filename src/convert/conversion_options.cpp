// check_options: the one check of a conversion's options.
#include "src/convert/conversion_options.hpp"

namespace tavo::convert {

tavo::Expected<void, std::string> check_options(const ConversionOptions& options) {
    // The chunk loop needs at least one row per chunk to make progress.
    if (options.chunk_size == 0) return tavo::unexpected(std::string("chunk_size must be at least 1"));
    return {};
}

}  // namespace tavo::convert
