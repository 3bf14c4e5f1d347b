// FormatError: the text of a malformed or truncated file's error.
#include "tavo/reader/format_error.hpp"

namespace tavo {

std::string FormatError::message() const {
    return "invalid TAVO file at byte " + std::to_string(offset) + ": " + reason;
}

}  // namespace tavo
