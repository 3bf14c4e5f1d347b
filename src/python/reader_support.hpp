#pragma once
// Helpers of the module's Python boundary: the owned reference of every module,
// and the one place where C++ failures become Python exceptions.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string_view>
#include <utility>

#include "src/python/ref.hpp"
#include "tavo/reader/format_error.hpp"

namespace tavo::python {


// Raises pytavo.reader.TavoFormatError(offset, reason).
void raise_format_error(const tavo::FormatError& error);

// Runs `body` (which returns a new reference or nullptr with an exception set)
// and turns anything it throws into a Python exception: no C++ exception leaves
// the module.
template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "internal error in pytavo._reader");
        return nullptr;
    }
}

// Runs `body` (which returns nothing) without the interpreter lock, so that
// other Python threads run meanwhile; false, with MemoryError set, when it ran
// out of memory. The lock is taken back before any exception is raised.
template <class F>
bool without_lock(F&& body) noexcept {
    bool out_of_memory = false;
    bool failed = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        body();
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    } catch (...) {
        failed = true;
    }
    Py_END_ALLOW_THREADS
    if (out_of_memory) PyErr_NoMemory();
    if (failed) PyErr_SetString(PyExc_SystemError, "internal error in pytavo._reader");
    return !out_of_memory && !failed;
}

}  // namespace tavo::python
