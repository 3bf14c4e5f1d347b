#pragma once
// BytesStorage: a writer's buffer that is the bytes object a module returns.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "tavo/writer/buffer_storage.hpp"

namespace tavo::python {

// The file is written straight into the bytes object that becomes the result:
// the object grows with _PyBytes_Resize (for large sizes a realloc that moves
// pages instead of copying them) and is cut to the file's size at the end, so
// the output is never held twice. With `Lock::ForEachResize` the writer runs
// without the interpreter lock and the storage takes it for each resize and
// release (rare: the buffer is reserved at about the file's size at once);
// otherwise the caller holds it throughout. The storage itself is made and
// destroyed with the lock held.
class BytesStorage final : public BufferStorage {
public:
    enum class Lock : bool { Held, ForEachResize };

    explicit BytesStorage(Lock lock = Lock::Held) noexcept : lock_(lock) {}
    BytesStorage(const BytesStorage&) = delete;
    BytesStorage& operator=(const BytesStorage&) = delete;
    ~BytesStorage() override { Py_XDECREF(bytes_); }

    std::uint8_t* resize(std::uint8_t* /*data*/, std::size_t /*size*/, std::size_t capacity) noexcept override {
        const Holding holding(lock_);
        if (capacity > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
            Py_CLEAR(bytes_);
            return nullptr;
        }
        const auto length = static_cast<Py_ssize_t>(capacity);
        if (bytes_ == nullptr) {
            bytes_ = PyBytes_FromStringAndSize(nullptr, length);
        } else if (_PyBytes_Resize(&bytes_, length) != 0) {
            bytes_ = nullptr;  // _PyBytes_Resize released the object
        }
        if (bytes_ == nullptr) {
            PyErr_Clear();  // reported as std::bad_alloc, then MemoryError
            return nullptr;
        }
        return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes_));
    }
    void release(std::uint8_t* /*data*/) noexcept override {
        if (bytes_ == nullptr) return;
        const Holding holding(lock_);
        Py_CLEAR(bytes_);
    }

    // With the lock: hands over the object, cut to the `size` bytes written;
    // null with MemoryError set when it cannot be had.
    PyObject* take(std::size_t size) noexcept {
        if (bytes_ == nullptr) return PyBytes_FromStringAndSize(nullptr, 0);
        if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(size)) != 0) {
            bytes_ = nullptr;
            return nullptr;
        }
        return std::exchange(bytes_, nullptr);
    }

private:
    // The interpreter lock for one step, where the writer runs without it.
    class Holding {
    public:
        explicit Holding(Lock lock) noexcept : taken_(lock == Lock::ForEachResize) {
            if (taken_) state_ = PyGILState_Ensure();
        }
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;
        ~Holding() {
            if (taken_) PyGILState_Release(state_);
        }

    private:
        bool taken_;
        PyGILState_STATE state_{};
    };

    Lock lock_;
    PyObject* bytes_ = nullptr;
};

}  // namespace tavo::python
