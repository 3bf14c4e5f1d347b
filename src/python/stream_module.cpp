// The _stream extension module: the file converter's Python face.
//
//   convert(source, target_fd, chunk_size, sample_rows, threads, progress,
//           total, prefix, source_name, target_name) -> (bytes_read, bytes_written, rows)
//
// `source` is a file descriptor (an int) read directly, or an object whose
// readinto() or read() is called, with the interpreter lock taken for each
// call only; `prefix` (bytes) is served before it. The conversion runs on
// threads of its own while the calling thread waits without the interpreter
// lock, taking it a few times a second to run signal handlers (Ctrl-C cancels
// the conversion) and to call `progress(bytes_done, total)`. pytavo's
// convert_file() is the documented entry point; this module is its engine.
//
// Failures: a CSV, TAVO or argument error is a ValueError with csv_to_tavo's
// message; a failed read or write an OSError with the name given for that side;
// an exception raised by the source object, a signal handler or the progress
// callback is raised again as it was; out of memory is MemoryError; a broken
// invariant is TavoInternalError (boundary.hpp), also this module's attribute.
// No C++ exception crosses into the interpreter.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "src/python/ref.hpp"
#include "src/files/file_converter.hpp"
#include "src/python/boundary.hpp"

namespace {

using tavo::python::Ref;

// The wait between two looks at signals, and between progress reports.
constexpr std::chrono::milliseconds kSignalInterval{50};
constexpr std::chrono::milliseconds kProgressInterval{200};
// Bytes asked of a Python source per call.
constexpr std::size_t kObjectReadBytes = std::size_t{1} << 20;
constexpr unsigned kMaxThreads = 1024;

constexpr char kFaultWithoutMessage[] = "internal fault in the file converter";

std::atomic<std::int64_t> g_owner_interpreter{-1};
PyObject* g_module = nullptr;  // strong reference, kept for the life of the process

void raise_internal_fault(std::string_view what) {
    tavo::python::raise_internal_fault(what, kFaultWithoutMessage);
}

// ---------------------------------------------------------------------------
// Sources

// Serves `prefix` first, then `next`.
class PrefixedSource final : public tavo::files::ByteSource {
public:
    PrefixedSource(std::string_view prefix, tavo::files::ByteSource& next) noexcept
        : whole_(prefix), prefix_(prefix), next_(next) {}
    tavo::Expected<std::size_t, tavo::files::IoError> read(char* into, std::size_t n,
                                                          const std::atomic<bool>& cancelled) override {
        if (!prefix_.empty()) {
            const std::size_t take = std::min(n, prefix_.size());
            std::memcpy(into, prefix_.data(), take);
            prefix_.remove_prefix(take);
            return take;
        }
        return next_.read(into, n, cancelled);
    }
    bool can_rewind() const noexcept override { return next_.can_rewind(); }
    tavo::Expected<void, tavo::files::IoError> rewind(std::uint64_t position) override {
        if (position < whole_.size()) {
            prefix_ = whole_.substr(static_cast<std::size_t>(position));
            return next_.rewind(0);
        }
        prefix_ = {};
        return next_.rewind(position - whole_.size());
    }
    tavo::Expected<std::size_t, tavo::files::IoError> read_at(std::uint64_t position, char* into,
                                                             std::size_t n) override {
        if (position < whole_.size()) {
            const std::size_t take = std::min(n, whole_.size() - static_cast<std::size_t>(position));
            std::memcpy(into, whole_.data() + position, take);
            return take;
        }
        return next_.read_at(position - whole_.size(), into, n);
    }

private:
    std::string_view whole_;
    std::string_view prefix_;
    tavo::files::ByteSource& next_;
};

// A Python object with readinto() or read(), called from the converter's
// reader thread with the interpreter lock taken for the call. An exception it
// raises is kept, to be raised again by the calling thread; the read then
// fails with error number 0.
class ObjectSource final : public tavo::files::ByteSource {
public:
    // `object` is borrowed: the caller keeps it alive for the conversion.
    ObjectSource(PyObject* object, bool has_readinto) noexcept : object_(object), readinto_(has_readinto) {}
    ~ObjectSource() override {
        if (pending_ != nullptr || buffer_ != nullptr) {
            PyGILState_STATE gil = PyGILState_Ensure();
            Py_XDECREF(pending_);
            Py_XDECREF(buffer_);
            PyGILState_Release(gil);
        }
    }
    ObjectSource(const ObjectSource&) = delete;
    ObjectSource& operator=(const ObjectSource&) = delete;

    tavo::Expected<std::size_t, tavo::files::IoError> read(char* into, std::size_t n,
                                                          const std::atomic<bool>& cancelled) override {
        if (cancelled.load()) return std::size_t{0};
        n = std::min(n, kObjectReadBytes);
        PyGILState_STATE gil = PyGILState_Ensure();
        const long long got = read_locked(into, n);
        if (got < 0) {
            PyObject* raised = PyErr_GetRaisedException();
            Py_XDECREF(pending_);
            pending_ = raised;
        }
        PyGILState_Release(gil);
        if (got < 0) return tavo::unexpected(tavo::files::IoError{0});
        return static_cast<std::size_t>(got);
    }

    // The exception the object raised, if it did (owned by the caller).
    PyObject* take_exception() noexcept { return std::exchange(pending_, nullptr); }

private:
    // With the lock held: the bytes read, or -1 with an exception set.
    long long read_locked(char* into, std::size_t n) {
        if (readinto_) {
            // A bytearray of our own: the object may keep a reference to it,
            // which then stays valid, unlike a view of the converter's memory.
            if (buffer_ == nullptr || static_cast<std::size_t>(PyByteArray_GET_SIZE(buffer_)) != n) {
                Py_XDECREF(buffer_);
                buffer_ = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
                if (buffer_ == nullptr) return -1;
            }
            Ref result{PyObject_CallMethod(object_, "readinto", "O", buffer_)};
            if (!result) return -1;
            if (result.get() == Py_None) return 0;  // no data right now, as a non-blocking stream says
            const Py_ssize_t count = PyLong_AsSsize_t(result.get());
            if (count == -1 && PyErr_Occurred()) return -1;
            if (count < 0 || static_cast<std::size_t>(count) > n) {
                PyErr_Format(PyExc_ValueError, "readinto() returned %zd, outside 0 to %zu", count, n);
                return -1;
            }
            // A resized bytearray no longer holds what was read where we look.
            if (static_cast<std::size_t>(PyByteArray_GET_SIZE(buffer_)) < static_cast<std::size_t>(count)) {
                PyErr_SetString(PyExc_ValueError, "readinto() shrank the buffer it was given");
                return -1;
            }
            std::memcpy(into, PyByteArray_AS_STRING(buffer_), static_cast<std::size_t>(count));
            return count;
        }
        Ref result{PyObject_CallMethod(object_, "read", "n", static_cast<Py_ssize_t>(n))};
        if (!result) return -1;
        if (result.get() == Py_None) return 0;
        Py_buffer view;
        if (PyObject_GetBuffer(result.get(), &view, PyBUF_SIMPLE) < 0) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "read() should return bytes, not %T", result.get());
            return -1;
        }
        const std::size_t count = static_cast<std::size_t>(view.len);
        if (count > n) {
            PyBuffer_Release(&view);
            PyErr_Format(PyExc_ValueError, "read(%zu) returned %zu bytes", n, count);
            return -1;
        }
        std::memcpy(into, view.buf, count);
        PyBuffer_Release(&view);
        // read() returns an empty result only at the end.
        return static_cast<long long>(count);
    }

    PyObject* object_;
    bool readinto_;
    PyObject* buffer_ = nullptr;
    PyObject* pending_ = nullptr;
};

// ---------------------------------------------------------------------------
// Arguments

bool read_u64(PyObject* value, const char* name, std::uint64_t& out) {
    Ref index{PyNumber_Index(value)};
    if (!index) return false;
    const unsigned long long converted = PyLong_AsUnsignedLongLong(index.get());
    if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_OverflowError, "%s must be between 0 and 2**64 - 1", name);
        }
        return false;
    }
    out = converted;
    return true;
}

// Raises the outcome's failure; `object_source` may hold the exception a
// Python source raised.
void raise_failure(const tavo::files::ConversionFailure& failure, ObjectSource* object_source,
                   PyObject* source_name, PyObject* target_name) {
    using Kind = tavo::files::ConversionFailure::Kind;
    switch (failure.kind) {
        case Kind::Conversion: {
            Ref message{PyUnicode_DecodeUTF8(failure.message.data(), static_cast<Py_ssize_t>(failure.message.size()),
                                             "replace")};
            if (message) PyErr_SetObject(PyExc_ValueError, message.get());
            return;
        }
        case Kind::Read:
            if (failure.error_number == 0 && object_source != nullptr) {
                if (PyObject* raised = object_source->take_exception()) {
                    PyErr_SetRaisedException(raised);
                    return;
                }
            }
            errno = failure.error_number != 0 ? failure.error_number : EIO;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, source_name);
            return;
        case Kind::Write:
            errno = failure.error_number;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, target_name);
            return;
        case Kind::Cancelled:
            // Only the calling thread cancels, with its exception already set.
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
            return;
        case Kind::OutOfMemory:
            PyErr_NoMemory();
            return;
        case Kind::Internal:
            raise_internal_fault(failure.message);
            return;
    }
}

// Waits for the conversion without the interpreter lock, with a look at the
// signals every kSignalInterval and a progress report every kProgressInterval.
// On a pending exception (a signal handler's, or the callback's) cancels and
// returns false with the exception set.
bool supervise(tavo::files::FileConverter& converter, PyObject* progress, PyObject* total) {
    auto last_report = std::chrono::steady_clock::now();
    for (;;) {
        bool done;
        Py_BEGIN_ALLOW_THREADS
        done = converter.wait_for(kSignalInterval);
        Py_END_ALLOW_THREADS
        if (done) return true;
        if (PyErr_CheckSignals() < 0) break;
        if (progress != Py_None) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last_report >= kProgressInterval) {
                last_report = now;
                Ref done_bytes{PyLong_FromUnsignedLongLong(converter.bytes_done())};
                if (!done_bytes) break;
                Ref result{PyObject_CallFunctionObjArgs(progress, done_bytes.get(), total, nullptr)};
                if (!result) break;
            }
        }
    }
    converter.cancel();
    return false;
}

PyObject* convert(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"source",   "target_fd", "chunk_size",  "sample_rows", "threads",
                                     "progress", "total",     "prefix",      "source_name", "target_name",
                                     nullptr};
    PyObject* source = nullptr;
    int target_fd = -1;
    PyObject* chunk_object = nullptr;
    PyObject* sample_object = nullptr;
    unsigned int threads = 1;
    PyObject* progress = Py_None;
    PyObject* total = Py_None;
    Py_buffer prefix{};
    PyObject* source_name = Py_None;
    PyObject* target_name = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OiOOI|OOy*OO:convert", const_cast<char**>(keywords), &source,
                                     &target_fd, &chunk_object, &sample_object, &threads, &progress, &total,
                                     &prefix, &source_name, &target_name)) {
        return nullptr;
    }
    struct PrefixRelease {
        Py_buffer* view;
        ~PrefixRelease() {
            if (view->obj != nullptr) PyBuffer_Release(view);
        }
    } prefix_release{&prefix};

    std::uint64_t chunk_size = 0;
    std::uint64_t sample_rows = 0;
    if (!read_u64(chunk_object, "chunk_size", chunk_size)) return nullptr;
    if (!read_u64(sample_object, "sample_rows", sample_rows)) return nullptr;
    if (threads == 0 || threads > kMaxThreads) {
        PyErr_Format(PyExc_ValueError, "threads must be between 1 and %u", kMaxThreads);
        return nullptr;
    }
    if (progress != Py_None && !PyCallable_Check(progress)) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        return nullptr;
    }
    if (target_fd < 0) {
        PyErr_SetString(PyExc_ValueError, "target_fd must be a file descriptor");
        return nullptr;
    }

    int source_fd = -1;
    bool has_readinto = false;
    if (PyLong_Check(source)) {
        source_fd = PyLong_AsInt(source);
        if (source_fd == -1 && PyErr_Occurred()) return nullptr;
        if (source_fd < 0) {
            PyErr_SetString(PyExc_ValueError, "source must be a file descriptor or a readable object");
            return nullptr;
        }
    } else {
        const int readinto = PyObject_HasAttrStringWithError(source, "readinto");
        if (readinto < 0) return nullptr;
        has_readinto = readinto == 1;
        if (!has_readinto) {
            const int read = PyObject_HasAttrStringWithError(source, "read");
            if (read < 0) return nullptr;
            if (read == 0) {
                PyErr_Format(PyExc_TypeError, "source must be a path, a file descriptor or an object with "
                                              "readinto() or read(), not %T", source);
                return nullptr;
            }
        }
    }

    try {
        tavo::files::FdSource fd_source(source_fd);
        ObjectSource object_source(source, has_readinto);
        tavo::files::ByteSource& direct =
            source_fd >= 0 ? static_cast<tavo::files::ByteSource&>(fd_source) : object_source;
        PrefixedSource prefixed(std::string_view(static_cast<const char*>(prefix.buf),
                                                 prefix.obj != nullptr ? static_cast<std::size_t>(prefix.len) : 0),
                                direct);
        tavo::files::FdSink sink(target_fd, /*reserve=*/true);
        // The conversion's options, checked by the converter as csv_to_tavo
        // checks them, and the pipeline's.
        tavo::files::FileConversionOptions options{tavo::convert::ConversionOptions{chunk_size, sample_rows}};
        options.threads = threads;

        tavo::files::FileConverter converter(prefixed, sink, options);
        converter.start();
        const bool supervised = supervise(converter, progress, total);
        tavo::files::ConversionOutcome outcome = [&] {
            Ref pending{supervised ? nullptr : PyErr_GetRaisedException()};
            tavo::files::ConversionOutcome result = tavo::files::ConversionSummary{};
            Py_BEGIN_ALLOW_THREADS
            result = converter.finish();
            Py_END_ALLOW_THREADS
            if (pending) PyErr_SetRaisedException(pending.release());
            return result;
        }();
        if (!supervised) {
            // Whatever the threads reached, the exception that stopped them wins.
            return nullptr;
        }
        if (!outcome) {
            raise_failure(outcome.error(), source_fd >= 0 ? nullptr : &object_source, source_name, target_name);
            return nullptr;
        }
        if (progress != Py_None) {
            Ref done_bytes{PyLong_FromUnsignedLongLong(outcome->bytes_read)};
            if (!done_bytes) return nullptr;
            Ref result{PyObject_CallFunctionObjArgs(progress, done_bytes.get(), total, nullptr)};
            if (!result) return nullptr;
        }
        return Py_BuildValue("(KKK)", static_cast<unsigned long long>(outcome->bytes_read),
                             static_cast<unsigned long long>(outcome->bytes_written),
                             static_cast<unsigned long long>(outcome->rows));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::system_error& e) {
        // Threads that could not be started.
        errno = e.code().value();
        PyErr_SetFromErrno(PyExc_OSError);
    } catch (const std::exception& fault) {
        raise_internal_fault(fault.what());
    } catch (...) {
        raise_internal_fault({});
    }
    return nullptr;
}

constexpr char kConvertDoc[] =
    "convert(source, target_fd, chunk_size, sample_rows, threads, progress=None, total=None, prefix=b'',\n"
    "        source_name=None, target_name=None)\n"
    "--\n"
    "\n"
    "Convert a CSV document read from `source` (a file descriptor, or an object\n"
    "with readinto() or read()) and write the TAVO file to `target_fd`, on\n"
    "`threads` worker threads, without the interpreter lock. Returns\n"
    "(bytes_read, bytes_written, rows). The engine of pytavo.convert_file().";

PyMethodDef g_methods[] = {
    {"convert", _PyCFunction_CAST(convert), METH_VARARGS | METH_KEYWORDS, kConvertDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_stream",
    "The file converter of pytavo: see pytavo.convert_file.",
    0,
    g_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__stream(void) {
    return tavo::python::init_module({&g_module_def, tavo::python::add_fault_class, g_owner_interpreter, g_module});
}
