#pragma once
// How many rounds a generated-input test runs: all of them, or a tenth under
// valgrind, which runs the whole suite some fifty times slower (the step that
// runs it sets TAVO_FEWER_ROUNDS); the sanitizer and plain runs take them all.

#include <cstdlib>

namespace tavotest {

inline int rounds(int all) {
    const char* fewer = std::getenv("TAVO_FEWER_ROUNDS");
    return fewer != nullptr && *fewer != '\0' && *fewer != '0' ? (all + 9) / 10 : all;
}

}  // namespace tavotest
