// The _write extension module: the native face of pytavo.write_tavo.
//
//   write(data, target_fd, chunk_size, target_name) -> (rows, slices, bytes)
//
// `data` is an "arrow_array_stream" capsule (what __arrow_c_stream__ returns)
// or a pair of "arrow_schema" and "arrow_array" capsules (__arrow_c_array__).
// The capsules' structs are taken over (the capsules are left released), and
// the rows are written to `target_fd` as a TAVO file without the interpreter
// lock: the stream's callbacks are plain C, and a producer that needs the
// interpreter takes the lock itself. The lock is taken back a few times a
// second to run signal handlers, so Ctrl-C stops the write with
// KeyboardInterrupt. A column TAVO cannot store raises TypeError, data the
// format cannot hold ValueError, a failed write OSError with `target_name`.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "src/files/byte_sink.hpp"
#include "src/from_arrow/arrow_owned.hpp"
#include "src/from_arrow/column_plan.hpp"
#include "src/from_arrow/table_writer.hpp"
#include "src/python/boundary.hpp"
#include "src/python/ref.hpp"

namespace tavo::python {

namespace {

using from_arrow::OwnedArray;
using from_arrow::OwnedSchema;
using from_arrow::OwnedStream;
using from_arrow::Refusal;
using from_arrow::TableWriter;
using from_arrow::WriteTotals;

std::atomic<std::int64_t> g_owner_interpreter{-1};
PyObject* g_module = nullptr;  // strong reference, kept for the life of the process

constexpr auto kSignalInterval = std::chrono::milliseconds(100);

// The file descriptor, with the interpreter's signal handlers run between
// slices now and then (which needs the lock, taken back for that moment).
class SupervisedSink final : public from_arrow::Sink {
public:
    SupervisedSink(int fd, PyThreadState*& saved) noexcept : fd_(fd), saved_(saved) {}

    tavo::Expected<void, Refusal> write(std::span<const std::uint8_t> bytes) override {
        if (auto written = fd_.write(bytes.data(), bytes.size()); !written) {
            return tavo::unexpected(Refusal{Refusal::Kind::Io, {}, written.error().error_number});
        }
        return {};
    }

    bool proceed() override {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_check_ < kSignalInterval) return true;
        last_check_ = now;
        PyEval_RestoreThread(saved_);
        const bool go_on = PyErr_CheckSignals() == 0;
        if (!go_on) pending_.emplace(PyErr_GetRaisedException());
        saved_ = PyEval_SaveThread();
        return go_on;
    }

    // The exception a signal handler raised, to be raised again with the lock held.
    std::optional<Ref>& pending() noexcept { return pending_; }

private:
    tavo::files::FdSink fd_;
    PyThreadState*& saved_;
    std::chrono::steady_clock::time_point last_check_ = std::chrono::steady_clock::now();
    std::optional<Ref> pending_;
};

// Where the rows come from: a stream, or one struct array with its schema.
struct Source {
    OwnedStream stream;
    OwnedSchema schema;
    OwnedArray array;
    bool is_stream = false;
};

// A failure of the stream's own callbacks: its message, or the error number's.
Refusal stream_failure(ArrowArrayStream* stream, int code, const char* doing) {
    const char* text = stream->get_last_error != nullptr ? stream->get_last_error(stream) : nullptr;
    Refusal refusal{Refusal::Kind::Value, std::string("the Arrow stream failed while ") + doing + ": ", code};
    refusal.message += text != nullptr ? text : std::strerror(code);
    return refusal;
}

tavo::Expected<WriteTotals, Refusal> run(Source& source, std::uint64_t chunk_size, SupervisedSink& sink) {
    OwnedSchema streamed;
    ArrowSchema* schema = source.schema.get();
    if (source.is_stream) {
        ArrowArrayStream* stream = source.stream.get();
        if (const int code = stream->get_schema(stream, streamed.get()); code != 0) {
            return tavo::unexpected(stream_failure(stream, code, "giving its schema"));
        }
        schema = streamed.get();
    }
    auto plans = from_arrow::plan_columns(*schema);
    if (!plans) return tavo::unexpected(std::move(plans).error());
    TableWriter writer(std::move(*plans), chunk_size, sink);
    if (auto started = writer.start(); !started) return tavo::unexpected(started.error());
    if (source.is_stream) {
        ArrowArrayStream* stream = source.stream.get();
        for (;;) {
            OwnedArray batch;
            if (const int code = stream->get_next(stream, batch.get()); code != 0) {
                return tavo::unexpected(stream_failure(stream, code, "giving a batch"));
            }
            if (batch.released()) break;  // the end of the stream
            if (auto added = writer.add(std::move(batch)); !added) return tavo::unexpected(added.error());
        }
    } else if (auto added = writer.add(std::move(source.array)); !added) {
        return tavo::unexpected(added.error());
    }
    return writer.finish();
}

// Takes over the struct of a capsule of the given name; false with an
// exception set when it is not one, or was consumed already.
template <class Owned>
bool take_capsule(PyObject* capsule, const char* name, Owned& into) {
    if (!PyCapsule_IsValid(capsule, name)) {
        PyErr_Format(PyExc_TypeError, "expected a PyCapsule named '%s'", name);
        return false;
    }
    auto* pointer = static_cast<decltype(into.get())>(PyCapsule_GetPointer(capsule, name));
    if (pointer == nullptr) return false;
    if (pointer->release == nullptr) {
        PyErr_Format(PyExc_ValueError, "the '%s' capsule was consumed already", name);
        return false;
    }
    into = Owned(pointer);
    return true;
}

PyObject* write(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"data", "target_fd", "chunk_size", "target_name", nullptr};
    PyObject* data = nullptr;
    int target_fd = -1;
    unsigned long long chunk_size = 0;
    PyObject* target_name = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OiK|O:write", const_cast<char**>(keywords), &data, &target_fd,
                                     &chunk_size, &target_name)) {
        return nullptr;
    }
    if (chunk_size == 0) {
        PyErr_SetString(PyExc_ValueError, "chunk_size must be at least 1");
        return nullptr;
    }
    if (target_fd < 0) {
        PyErr_SetString(PyExc_ValueError, "target_fd must be an open file descriptor");
        return nullptr;
    }
    return guarded("internal error while writing a TAVO file", [&]() -> PyObject* {
        Source source;
        if (PyTuple_Check(data) && PyTuple_GET_SIZE(data) == 2) {
            if (!take_capsule(PyTuple_GET_ITEM(data, 0), "arrow_schema", source.schema)) return nullptr;
            if (!take_capsule(PyTuple_GET_ITEM(data, 1), "arrow_array", source.array)) return nullptr;
        } else {
            if (!take_capsule(data, "arrow_array_stream", source.stream)) return nullptr;
            source.is_stream = true;
        }

        PyThreadState* saved = PyEval_SaveThread();
        std::optional<SupervisedSink> sink;
        sink.emplace(target_fd, saved);
        std::optional<tavo::Expected<WriteTotals, Refusal>> outcome;
        try {
            outcome.emplace(run(source, chunk_size, *sink));
            // The producer's structs go back without the lock too.
            source = Source{};
        } catch (...) {
            source = Source{};
            PyEval_RestoreThread(saved);
            throw;
        }
        PyEval_RestoreThread(saved);

        if (*outcome) {
            const WriteTotals& totals = **outcome;
            return Py_BuildValue("(KKK)", static_cast<unsigned long long>(totals.rows),
                                 static_cast<unsigned long long>(totals.slices),
                                 static_cast<unsigned long long>(totals.bytes));
        }
        const Refusal& refusal = outcome->error();
        switch (refusal.kind) {
            case Refusal::Kind::Stopped:
                if (sink->pending() && *sink->pending()) {
                    PyErr_SetRaisedException(sink->pending()->release());
                } else {
                    PyErr_SetString(PyExc_KeyboardInterrupt, "");
                }
                return nullptr;
            case Refusal::Kind::Io:
                errno = refusal.error_number;
                PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, target_name == Py_None ? nullptr : target_name);
                return nullptr;
            case Refusal::Kind::Type: raise_with_text(PyExc_TypeError, refusal.message); return nullptr;
            case Refusal::Kind::Value:
                raise_with_text(refusal.error_number == ENOMEM ? PyExc_MemoryError : PyExc_ValueError, refusal.message);
                return nullptr;
        }
        return nullptr;
    });
}

constexpr char kWriteDoc[] =
    "write(data, target_fd, chunk_size, target_name=None)\n"
    "--\n"
    "\n"
    "Write the rows of `data` (an 'arrow_array_stream' capsule, or a pair of\n"
    "'arrow_schema' and 'arrow_array' capsules) to `target_fd` as a TAVO file\n"
    "with slices of `chunk_size` rows, without the interpreter lock. Returns\n"
    "(rows, slices, bytes). The engine of pytavo.write_tavo().";

PyMethodDef g_methods[] = {
    {"write", _PyCFunction_CAST(write), METH_VARARGS | METH_KEYWORDS, kWriteDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module_def =
    module_definition("_write", "Writing TAVO files from Arrow data: see pytavo.write_tavo.", g_methods);

}  // namespace

}  // namespace tavo::python

PyMODINIT_FUNC PyInit__write(void) {
    return tavo::python::init_module({&tavo::python::g_module_def, tavo::python::add_fault_class,
                                      tavo::python::g_owner_interpreter, tavo::python::g_module});
}
