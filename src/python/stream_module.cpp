// The _stream extension module: the file converter's Python face.
//
//   convert(source, target_fd, chunk_size, sample_rows, threads, progress,
//           total, prefix, source_name, target_name, *, <options>)
//       -> (bytes_read, bytes_written, rows)
//   convert_bytes(data, chunk_size, sample_rows, *, <options>, threads) -> bytes
//   field_counts(data, separator, quote_char, skip_rows, comment_prefix, max_records) -> list[int]
//
// sample_rows is a count, or None for every row.
// <options> are the conversion's keyword options: separator, quote_char,
// has_header, column_names, skip_rows, comment_prefix, encoding (see
// ConversionOptions); a wrong type is a TypeError here, a bad value the
// conversion's ValueError, before anything is read.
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
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "src/convert/convert.hpp"
#include "src/csv/csv_reader.hpp"
#include "src/csv/record_scanner.hpp"
#include "src/files/convert_document.hpp"
#include "src/files/discard_sink.hpp"
#include "src/files/file_converter.hpp"
#include "src/python/boundary.hpp"
#include "src/python/bytes_storage.hpp"
#include "src/python/ref.hpp"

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

// sample_rows: a count, or None for every row (kAllRows).
bool read_sample_rows(PyObject* value, std::uint64_t& out) {
    if (value == Py_None) {
        out = tavo::convert::kAllRows;
        return true;
    }
    return read_u64(value, "sample_rows", out);
}

// A str option as UTF-8 text; TypeError naming the option otherwise.
bool read_text(PyObject* value, const char* name, std::string& out) {
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a str, not %T", name, value);
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) return false;
    out.assign(text, static_cast<std::size_t>(size));
    return true;
}

bool read_optional_text(PyObject* value, const char* name, std::optional<std::string>& out) {
    if (value == Py_None) {
        out.reset();
        return true;
    }
    std::string text;
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a str or None, not %T", name, value);
        return false;
    }
    if (!read_text(value, name, text)) return false;
    out = std::move(text);
    return true;
}

// A count of 0 or more: ValueError for a negative one.
bool read_rows(PyObject* value, const char* name, std::uint64_t& out) {
    Ref index{PyNumber_Index(value)};
    if (!index) return false;
    Ref zero{PyLong_FromLong(0)};
    if (!zero) return false;
    const int negative = PyObject_RichCompareBool(index.get(), zero.get(), Py_LT);
    if (negative < 0) return false;
    if (negative == 1) {
        PyErr_Format(PyExc_ValueError, "%s must be 0 or more, not %S", name, index.get());
        return false;
    }
    return read_u64(index.get(), name, out);
}

// The conversion's keyword options (null: the default), into `options`.
struct OptionObjects {
    PyObject* separator = nullptr;
    PyObject* quote_char = nullptr;
    PyObject* has_header = nullptr;
    PyObject* column_names = nullptr;
    PyObject* skip_rows = nullptr;
    PyObject* comment_prefix = nullptr;
    PyObject* encoding = nullptr;
    PyObject* null_values = nullptr;
    PyObject* schema_overrides = nullptr;
    PyObject* strict = nullptr;
    PyObject* columns = nullptr;
};

// A list of str (or None: `absent`) into `out`; false with the exception set.
bool read_text_list(PyObject* value, const char* name, std::vector<std::string>& out) {
    if (!PyList_Check(value) && !PyTuple_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a list of str or None, not %T", name, value);
        return false;
    }
    Ref items{PySequence_Tuple(value)};
    if (!items) return false;
    out.clear();
    out.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(items.get())));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "%s must hold str items, not %T", name, item);
            return false;
        }
        std::string text;
        if (!read_text(item, name, text)) return false;
        out.push_back(std::move(text));
    }
    return true;
}

bool read_options(const OptionObjects& given, tavo::convert::ConversionOptions& options) {
    if (given.separator != nullptr && !read_text(given.separator, "separator", options.separator)) return false;
    if (given.quote_char != nullptr && !read_optional_text(given.quote_char, "quote_char", options.quote_char)) {
        return false;
    }
    if (given.has_header != nullptr) {
        if (!PyBool_Check(given.has_header)) {
            PyErr_Format(PyExc_TypeError, "has_header must be a bool, not %T", given.has_header);
            return false;
        }
        options.has_header = given.has_header == Py_True;
    }
    if (given.column_names != nullptr && given.column_names != Py_None) {
        PyObject* names = given.column_names;
        if (!PyList_Check(names) && !PyTuple_Check(names)) {
            PyErr_Format(PyExc_TypeError, "column_names must be a list of str or None, not %T", names);
            return false;
        }
        Ref items{PySequence_Tuple(names)};
        if (!items) return false;
        std::vector<std::string> list;
        list.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(items.get())));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            PyObject* item = PyTuple_GET_ITEM(items.get(), i);
            if (!PyUnicode_Check(item)) {
                PyErr_Format(PyExc_TypeError, "column_names must hold str items, not %T", item);
                return false;
            }
            std::string name;
            if (!read_text(item, "column_names", name)) return false;
            list.push_back(std::move(name));
        }
        options.column_names = std::move(list);
    }
    if (given.skip_rows != nullptr && !read_rows(given.skip_rows, "skip_rows", options.skip_rows)) return false;
    if (given.comment_prefix != nullptr &&
        !read_optional_text(given.comment_prefix, "comment_prefix", options.comment_prefix)) {
        return false;
    }
    if (given.encoding != nullptr && !read_text(given.encoding, "encoding", options.encoding)) return false;
    if (given.null_values != nullptr && given.null_values != Py_None &&
        !read_text_list(given.null_values, "null_values", options.null_values)) {
        return false;
    }
    if (given.columns != nullptr && given.columns != Py_None) {
        std::vector<std::string> kept;
        if (!read_text_list(given.columns, "columns", kept)) return false;
        options.columns = std::move(kept);
    }
    if (given.strict != nullptr) {
        if (!PyBool_Check(given.strict)) {
            PyErr_Format(PyExc_TypeError, "strict must be a bool, not %T", given.strict);
            return false;
        }
        options.strict = given.strict == Py_True;
    }
    if (given.schema_overrides != nullptr && given.schema_overrides != Py_None) {
        // A list of (name, type id) pairs (pytavo.convert maps the type names).
        if (!PyList_Check(given.schema_overrides)) {
            PyErr_Format(PyExc_TypeError, "schema_overrides must be a list of (str, int) pairs, not %T",
                         given.schema_overrides);
            return false;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(given.schema_overrides); ++i) {
            PyObject* pair = PyList_GET_ITEM(given.schema_overrides, i);
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(pair, 0)) ||
                !PyLong_Check(PyTuple_GET_ITEM(pair, 1))) {
                PyErr_Format(PyExc_TypeError, "schema_overrides must hold (str, int) pairs, not %R", pair);
                return false;
            }
            std::string name;
            if (!read_text(PyTuple_GET_ITEM(pair, 0), "schema_overrides", name)) return false;
            const long id = PyLong_AsLong(PyTuple_GET_ITEM(pair, 1));
            if (id == -1 && PyErr_Occurred()) return false;
            const auto type = static_cast<tavo::ValueType>(static_cast<std::uint8_t>(id >= 0 && id < 256 ? id : 0));
            options.schema_overrides.emplace_back(std::move(name), type);
        }
    }
    // A bad value fails here, before anything is read or a thread started.
    if (auto checked = tavo::convert::check_options(options); !checked) {
        tavo::python::raise_with_text(PyExc_ValueError, checked.error());
        return false;
    }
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

// The report as Python values: a list of one tuple per column, (name, type
// id, inferred, empty cells, invalid cells, ((record, text), ...)); null with
// the exception set.
PyObject* report_object(const tavo::convert::ConversionReport& report) {
    Ref list{PyList_New(static_cast<Py_ssize_t>(report.size()))};
    if (!list) return nullptr;
    for (std::size_t c = 0; c < report.size(); ++c) {
        const tavo::convert::ColumnReport& column = report[c];
        Ref first{PyTuple_New(static_cast<Py_ssize_t>(column.cells.first_invalid.size()))};
        if (!first) return nullptr;
        for (std::size_t k = 0; k < column.cells.first_invalid.size(); ++k) {
            const auto& [record, text] = column.cells.first_invalid[k];
            PyObject* cell = Py_BuildValue("(Ks#)", static_cast<unsigned long long>(record), text.data(),
                                           static_cast<Py_ssize_t>(text.size()));
            if (cell == nullptr) return nullptr;
            PyTuple_SET_ITEM(first.get(), static_cast<Py_ssize_t>(k), cell);
        }
        PyObject* entry = Py_BuildValue("(s#iOKKO)", column.name.data(), static_cast<Py_ssize_t>(column.name.size()),
                                        static_cast<int>(tavo::to_byte(column.type)),
                                        column.inferred ? Py_True : Py_False,
                                        static_cast<unsigned long long>(column.cells.empty),
                                        static_cast<unsigned long long>(column.cells.invalid), first.get());
        if (entry == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(c), entry);
    }
    return list.release();
}

PyObject* convert(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"source",         "target_fd",  "chunk_size",  "sample_rows",      "threads",
                                     "progress",       "total",      "prefix",      "source_name",      "target_name",
                                     "separator",      "quote_char", "has_header",  "column_names",     "skip_rows",
                                     "comment_prefix", "encoding",   "null_values", "schema_overrides", "strict",
                                     "columns",        nullptr};
    OptionObjects given;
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
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OiOOI|OOy*OO$OOOOOOOOOOO:convert", const_cast<char**>(keywords),
                                     &source, &target_fd, &chunk_object, &sample_object, &threads, &progress, &total,
                                     &prefix, &source_name, &target_name, &given.separator, &given.quote_char,
                                     &given.has_header, &given.column_names, &given.skip_rows, &given.comment_prefix,
                                     &given.encoding, &given.null_values, &given.schema_overrides, &given.strict,
                                     &given.columns)) {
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
    if (!read_sample_rows(sample_object, sample_rows)) return nullptr;
    if (threads == 0 || threads > kMaxThreads) {
        PyErr_Format(PyExc_ValueError, "threads must be between 1 and %u", kMaxThreads);
        return nullptr;
    }
    if (progress != Py_None && !PyCallable_Check(progress)) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        return nullptr;
    }
    if (target_fd < -1) {
        PyErr_SetString(PyExc_ValueError, "target_fd must be a file descriptor, or -1 for none");
        return nullptr;
    }
    tavo::files::FileConversionOptions options;
    options.chunk_size = chunk_size;
    options.sample_rows = sample_rows;
    options.threads = threads;
    if (!read_options(given, options)) return nullptr;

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
        // No target: a dry run, whose bytes are only counted.
        std::optional<tavo::files::FdSink> file_sink;
        tavo::files::DiscardSink no_sink;
        if (target_fd >= 0) file_sink.emplace(target_fd, /*reserve=*/true);
        tavo::files::ByteSink& sink = file_sink ? static_cast<tavo::files::ByteSink&>(*file_sink) : no_sink;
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
        Ref columns{report_object(outcome->columns)};
        if (!columns) return nullptr;
        return Py_BuildValue("(KKKO)", static_cast<unsigned long long>(outcome->bytes_read),
                             static_cast<unsigned long long>(outcome->bytes_written),
                             static_cast<unsigned long long>(outcome->rows), columns.get());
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
    "        source_name=None, target_name=None, *, separator=',', quote_char='\"', has_header=True,\n"
    "        column_names=None, skip_rows=0, comment_prefix=None, encoding='utf8', null_values=None,\n"
    "        schema_overrides=None, strict=False, columns=None)\n"
    "--\n"
    "\n"
    "Convert a CSV document read from `source` (a file descriptor, or an object\n"
    "with readinto() or read()) and write the TAVO file to `target_fd` (with -1,\n"
    "nowhere: a dry run that only counts its bytes), on\n"
    "`threads` worker threads, without the interpreter lock. Returns\n"
    "(bytes_read, bytes_written, rows, columns), columns the report of every\n"
    "output column. The engine of pytavo.convert_file().";

// ---------------------------------------------------------------------------
// A document in memory: pytavo.convert()'s engine.

PyObject* convert_bytes(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"data",       "chunk_size",   "sample_rows", "separator",        "quote_char",
                                     "has_header", "column_names", "skip_rows",   "comment_prefix",   "encoding",
                                     "threads",    "report",       "null_values", "schema_overrides", "strict",
                                     "columns",    nullptr};
    PyObject* data = nullptr;
    PyObject* chunk_object = nullptr;
    PyObject* sample_object = nullptr;
    OptionObjects given;
    unsigned int threads = 1;
    int with_report = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OOOOOOOIpOOOO:convert_bytes", const_cast<char**>(keywords),
                                     &data, &chunk_object, &sample_object, &given.separator, &given.quote_char,
                                     &given.has_header, &given.column_names, &given.skip_rows, &given.comment_prefix,
                                     &given.encoding, &threads, &with_report, &given.null_values,
                                     &given.schema_overrides, &given.strict, &given.columns)) {
        return nullptr;
    }
    return tavo::python::guarded(kFaultWithoutMessage, [&]() -> PyObject* {
        // bytes is read in place: it cannot change, and the caller's reference
        // keeps it alive while the lock is released. Any other buffer (a
        // bytearray, a memoryview) could change meanwhile: its bytes are copied.
        std::string copy;
        std::string_view document;
        if (PyBytes_Check(data)) {
            document = std::string_view(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
        } else {
            Py_buffer view;
            if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "data must be bytes or a bytes-like object, not %T", data);
                return nullptr;
            }
            try {
                copy.assign(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
            } catch (...) {
                PyBuffer_Release(&view);
                throw;
            }
            PyBuffer_Release(&view);
            document = copy;
        }
        tavo::convert::ConversionOptions options;
        if (!read_u64(chunk_object, "chunk_size", options.chunk_size)) return nullptr;
        if (!read_sample_rows(sample_object, options.sample_rows)) return nullptr;
        if (threads == 0 || threads > kMaxThreads) {
            PyErr_Format(PyExc_ValueError, "threads must be between 1 and %u", kMaxThreads);
            return nullptr;
        }
        // (chunk_size is checked with the rest, as csv_to_tavo checks it.)
        if (!read_options(given, options)) return nullptr;

        // UTF-8 text is read in place and the file written into the result
        // (csv_to_tavo's path); other text goes through the file pipeline.
        const bool in_place = options.encoding_kind() == tavo::encoding::Encoding::Utf8;
        tavo::python::BytesStorage storage(tavo::python::BytesStorage::Lock::ForEachResize);
        std::optional<tavo::Expected<tavo::ByteBuffer, tavo::files::ConversionFailure>> result;
        std::exception_ptr thrown;
        tavo::convert::ConversionReport report;
        tavo::convert::ConversionReport* const wanted = with_report != 0 ? &report : nullptr;
        PyThreadState* saved = PyEval_SaveThread();
        try {
            if (in_place) {
                auto converted =
                    tavo::convert::convert_csv_to_tavo(document, options, tavo::ByteBuffer(storage), wanted);
                if (converted) {
                    result.emplace(std::move(*converted));
                } else {
                    result.emplace(tavo::unexpected(tavo::files::ConversionFailure{
                        tavo::files::ConversionFailure::Kind::Conversion, std::move(converted).error(), 0}));
                }
            } else {
                result.emplace(tavo::files::convert_document(document, options, threads, wanted));
            }
        } catch (...) {
            thrown = std::current_exception();
        }
        PyEval_RestoreThread(saved);
        if (thrown) std::rethrow_exception(thrown);
        if (!*result) {
            raise_failure(result->error(), nullptr, Py_None, Py_None);
            return nullptr;
        }
        // (The buffer's bytes are the storage's object, handed over whole.)
        Ref file;
        if (in_place) {
            file = Ref{storage.take((*result)->size())};
        } else {
            const tavo::ByteBuffer& bytes = **result;
            file = Ref{PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<Py_ssize_t>(bytes.size()))};
        }
        if (!file || with_report == 0) return file.release();
        Ref columns{report_object(report)};
        if (!columns) return nullptr;
        return PyTuple_Pack(2, file.get(), columns.get());
    });
}

constexpr char kConvertBytesDoc[] =
    "convert_bytes(data, chunk_size, sample_rows, *, separator=',', quote_char='\"', has_header=True,\n"
    "              column_names=None, skip_rows=0, comment_prefix=None, encoding='utf8', threads=1,\n"
    "              report=False, null_values=None, schema_overrides=None, strict=False, columns=None)\n"
    "--\n"
    "\n"
    "Convert the CSV document `data` (bytes, read in place; another buffer is\n"
    "copied) into a TAVO file, returned as bytes, without the interpreter lock;\n"
    "with `report`, a pair (bytes, columns), columns as convert() gives them.\n"
    "With every option at its default, csv_to_tavo's result and errors. The\n"
    "engine of pytavo.convert().";

// ---------------------------------------------------------------------------
// Field counts of a document's first records, for the detection of a dialect
// (pytavo.sniff): the shared CSV rules (the record scanner finds where the
// records end, the reader counts their fields), nothing converted.

PyObject* field_counts(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"data",           "separator",   "quote_char", "skip_rows",
                                     "comment_prefix", "max_records", nullptr};
    Py_buffer data{};
    OptionObjects given;
    PyObject* max_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*OOOOO:field_counts", const_cast<char**>(keywords), &data,
                                     &given.separator, &given.quote_char, &given.skip_rows, &given.comment_prefix,
                                     &max_object)) {
        return nullptr;
    }
    struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
    } release{&data};
    return tavo::python::guarded(kFaultWithoutMessage, [&]() -> PyObject* {
        tavo::convert::ConversionOptions options;
        if (!read_options(given, options)) return nullptr;
        std::uint64_t max_records = 0;
        if (!read_rows(max_object, "max_records", max_records)) return nullptr;
        const tavo::csv::Dialect dialect = options.dialect();
        const char* text = static_cast<const char*>(data.buf);
        const std::size_t size = static_cast<std::size_t>(data.len);

        // Where the records to count end: past the last whole one, or the end
        // of the text for a last record that is not cut inside quotes.
        tavo::csv::RecordScanner scanner(dialect);
        std::uint64_t records = 0;
        std::size_t limit = 0;
        std::size_t at = 0;
        while (records < max_records) {
            std::uint64_t counted = 0;
            std::size_t end = 0;
            const bool found = scanner.scan(text, at, size, true, 1, counted, end);
            if (!found) {
                if (scanner.in_record() && !scanner.in_quotes()) {
                    ++records;
                    limit = size;
                }
                break;
            }
            ++records;
            limit = end;
            at = end;
        }
        Ref counts{PyList_New(0)};
        if (!counts) return nullptr;
        tavo::csv::CsvReader reader(std::string_view(text, limit), dialect);
        tavo::csv::FieldBuffer fields;
        tavo::memory::CellArena arena;
        for (std::uint64_t r = 0; r < records; ++r) {
            fields.clear();
            arena.reset();
            // Text that is not UTF-8 ends the count.
            if (reader.read_record(fields, arena) != tavo::csv::ReadStatus::Record) break;
            Ref count{PyLong_FromSize_t(fields.size())};
            if (!count || PyList_Append(counts.get(), count.get()) < 0) return nullptr;
        }
        return counts.release();
    });
}

constexpr char kFieldCountsDoc[] =
    "field_counts(data, separator, quote_char, skip_rows, comment_prefix, max_records)\n"
    "--\n"
    "\n"
    "The number of fields of each record read from the start of the UTF-8 text\n"
    "`data` under that dialect, for up to `max_records` records; a last record\n"
    "cut off by the end of `data` counts only when it is not inside quotes.";

PyMethodDef g_methods[] = {
    {"convert", _PyCFunction_CAST(convert), METH_VARARGS | METH_KEYWORDS, kConvertDoc},
    {"convert_bytes", _PyCFunction_CAST(convert_bytes), METH_VARARGS | METH_KEYWORDS, kConvertBytesDoc},
    {"field_counts", _PyCFunction_CAST(field_counts), METH_VARARGS | METH_KEYWORDS, kFieldCountsDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module_def =
    tavo::python::module_definition("_stream", "The file converter of pytavo: see pytavo.convert_file.", g_methods);

}  // namespace

PyMODINIT_FUNC PyInit__stream(void) {
    return tavo::python::init_module({&g_module_def, tavo::python::add_fault_class, g_owner_interpreter, g_module});
}
