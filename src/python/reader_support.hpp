#pragma once
// The reader module's side of the Python boundary (boundary.hpp): its fault
// text, its format errors, and running C++ without the interpreter lock.

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "src/python/boundary.hpp"
#include "src/python/ref.hpp"
#include "tavo/reader/format_error.hpp"

namespace tavo::python {

inline constexpr std::string_view kReaderFault = "internal fault in pytavo._reader";

// Raises pytavo.reader.TavoFormatError(offset, reason).
void raise_format_error(const tavo::FormatError& error);

// Runs `body` (which returns a new reference or nullptr with an exception set)
// under the fault policy of boundary.hpp.
template <class F>
PyObject* guarded(F&& body) noexcept {
    return guarded(kReaderFault, std::forward<F>(body));
}

// Runs `body` (which returns nothing) without the interpreter lock, so that
// other Python threads run meanwhile; false, with MemoryError or the fault
// class raised, when it threw. The lock is taken back before any exception is
// raised.
template <class F>
bool without_lock(F&& body) noexcept {
    bool out_of_memory = false;
    bool failed = false;
    std::string what;
    Py_BEGIN_ALLOW_THREADS
    try {
        body();
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    } catch (const std::exception& fault) {
        failed = true;
        try {
            what = fault.what();
        } catch (...) {
        }
    } catch (...) {
        failed = true;
    }
    Py_END_ALLOW_THREADS
    if (out_of_memory) PyErr_NoMemory();
    if (failed) raise_internal_fault(what, kReaderFault);
    return !out_of_memory && !failed;
}

}  // namespace tavo::python
