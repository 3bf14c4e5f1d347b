#pragma once
// A failed read or write: the errno value the operating system gave, or (for a
// source whose bytes have no reading, such as text that cannot be transcoded)
// a message, which makes the conversion fail with it as a conversion error.

#include <string>

namespace tavo::files {

struct IoError {
    int error_number = 0;
    std::string message = {};
};

}  // namespace tavo::files
