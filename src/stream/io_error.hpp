#pragma once
// A failed read or write of the operating system: the errno value it gave.

namespace tavostream {

struct IoError {
    int error_number = 0;
};

}  // namespace tavostream
