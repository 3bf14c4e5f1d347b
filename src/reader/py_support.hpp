#pragma once
// Helpers of the module's Python boundary: an owned reference, and the one place
// where C++ failures become Python exceptions.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string_view>
#include <utility>

#include "tavo/reader/format_error.hpp"

namespace tavo_reader {

// Owns one strong reference and drops it when it goes out of scope, so every
// early return on an error path releases what was acquired before it.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) noexcept : ptr_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(ptr_);
            ptr_ = std::exchange(other.ptr_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    PyObject* get() const noexcept { return ptr_; }
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
    PyObject* ptr_ = nullptr;
};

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

}  // namespace tavo_reader
