#pragma once
// A failed read or write of the operating system: the errno value it gave.

namespace tavo::files {

struct IoError {
    int error_number = 0;
};

}  // namespace tavo::files
