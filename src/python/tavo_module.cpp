// The _tavo extension module: PyInit__tavo and csv_to_tavo.
//
// This is the only file that talks to the interpreter. Everything behind
// tavo::convert::convert_csv_to_tavo is plain C++ that reports failures as values;
// here those values become a bytes object or a raised exception, and nothing
// thrown by the C++ side (std::bad_alloc, or any fault that breaks an internal
// invariant) is allowed to unwind into the interpreter.
//
// Process-wide state, written only while the module initialises:
//   - the id of the interpreter that first loaded the module (single-phase
//     initialisation keeps one module object per process, so a second
//     interpreter is refused rather than handed objects it does not own);
//   - the module object itself, returned again when the interpreter re-runs the
//     entry point (after the module was removed from sys.modules);
//   - the internal-fault exception class (src/python/boundary.hpp), which is not
//     a module attribute: the module exposes only csv_to_tavo.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#ifdef TAVO_FAULT_INJECTION
#include <stdexcept>
#endif

#include "src/convert/convert.hpp"
#include "src/python/boundary.hpp"
#include "src/python/bytes_storage.hpp"
#include "src/python/ref.hpp"

namespace {

using tavo::python::BytesStorage;
using tavo::python::raise_with_text;
using tavo::python::Ref;

constexpr std::uint64_t kDefaultChunkSize = 10000;
constexpr std::uint64_t kDefaultSampleRows = 1000;

// Positional order of the parameters; keyword names are matched against these.
constexpr int kParameterCount = 3;
constexpr const char* kParameterNames[kParameterCount] = {"csv_bytes", "chunk_size",
                                                          "sample_rows"};

// The first three lines carry the text signature: the interpreter splits them
// off into __text_signature__ and keeps the rest as __doc__.
constexpr char kCsvToTavoDoc[] =
    "csv_to_tavo(csv_bytes, chunk_size=10000, sample_rows=1000)\n"
    "--\n"
    "\n"
    "Convert CSV bytes to TAVO bytes.\n"
    "\n"
    "Args:\n"
    "    csv_bytes: Raw UTF-8 encoded CSV data (with header row).\n"
    "    chunk_size: Number of rows per TAVO table slice (default 10 000).\n"
    "    sample_rows: Number of rows to sample for column type inference (default 1 000).\n"
    "\n"
    "Returns:\n"
    "    TAVO file contents as bytes.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If the CSV cannot be parsed or the TAVO cannot be written.";

constexpr char kFaultWithoutMessage[] = "internal fault in csv_to_tavo";

std::atomic<std::int64_t> g_owner_interpreter{-1};
PyObject* g_module = nullptr;  // strong reference, kept for the life of the process

// ---------------------------------------------------------------------------
// Raising errors

// A TypeError from converting `parameter` is raised again as
// TypeError("argument '<parameter>': <original text>"). Only an exception whose
// type is exactly TypeError is rewritten; subclasses and every other exception
// stay pending unchanged. The replacement takes over the original's cause,
// context and traceback, so it chains exactly as the original would have.
void prefix_type_error(const char* parameter) {
    Ref original{PyErr_GetRaisedException()};
    if (!original) return;
    if (Py_TYPE(original.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_SetRaisedException(original.release());
        return;
    }
    Ref text{PyObject_Str(original.get())};
    if (!text) return;
    Ref message{PyUnicode_FromFormat("argument '%s': %U", parameter, text.get())};
    if (!message) return;
    Ref replacement{PyObject_CallOneArg(PyExc_TypeError, message.get())};
    if (!replacement) return;

    if (PyObject* traceback = PyException_GetTraceback(original.get())) {
        int status = PyException_SetTraceback(replacement.get(), traceback);
        Py_DECREF(traceback);
        if (status < 0) return;
    }
    if (PyObject* context = PyException_GetContext(original.get())) {
        PyException_SetContext(replacement.get(), context);  // steals `context`
    }
    if (PyObject* cause = PyException_GetCause(original.get())) {
        PyException_SetCause(replacement.get(), cause);  // steals `cause`
    }
    PyErr_SetRaisedException(replacement.release());
}

// ---------------------------------------------------------------------------
// Arguments

// Fills `slots` (borrowed references, null when absent) from the fast-call
// arguments, stopping at the first problem: too many positional arguments,
// then each keyword in the order given, then a missing csv_bytes.
bool bind_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject* (&slots)[kParameterCount]) {
    if (nargs > kParameterCount) {
        PyErr_Format(PyExc_TypeError,
                     "csv_to_tavo() takes from 1 to 3 positional arguments but %zd were given",
                     nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];

    const Py_ssize_t keyword_count = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        int parameter = -1;
        if (PyUnicode_Check(keyword)) {
            for (int p = 0; p < kParameterCount; ++p) {
                if (PyUnicode_EqualToUTF8(keyword, kParameterNames[p])) {
                    parameter = p;
                    break;
                }
            }
        }
        if (parameter < 0) {
            PyErr_Format(PyExc_TypeError, "csv_to_tavo() got an unexpected keyword argument '%S'",
                         keyword);
            return false;
        }
        if (slots[parameter] != nullptr) {
            PyErr_Format(PyExc_TypeError, "csv_to_tavo() got multiple values for argument '%s'",
                         kParameterNames[parameter]);
            return false;
        }
        slots[parameter] = args[nargs + k];
    }

    if (slots[0] == nullptr) {
        PyErr_SetString(PyExc_TypeError,
                        "csv_to_tavo() missing 1 required positional argument: 'csv_bytes'");
        return false;
    }
    return true;
}

// A view of the content of a bytes object (or an instance of a subclass),
// without copying it. The caller's reference keeps the object alive, and the
// interpreter lock is held for the whole call, so the view stays valid.
bool read_document(PyObject* value, std::string_view& document) {
    if (!PyBytes_Check(value)) {
        Ref type_name{PyType_GetQualName(Py_TYPE(value))};
        if (!type_name) return false;
        PyErr_Format(PyExc_TypeError,
                     "argument 'csv_bytes': '%U' object cannot be converted to 'PyBytes'",
                     type_name.get());
        return false;
    }
    const char* data = PyBytes_AsString(value);
    if (data == nullptr) return false;
    const Py_ssize_t size = PyBytes_Size(value);
    if (size < 0) return false;
    document = std::string_view{data, static_cast<std::size_t>(size)};
    return true;
}

// An unsigned 64-bit count from an int, or from anything the index protocol
// turns into one. All ones (2**64 - 1) is a valid value, told apart from the
// error return by the absence of a pending exception.
bool read_count(PyObject* value, const char* parameter, std::uint64_t& count) {
    unsigned long long converted;
    if (PyLong_Check(value)) {
        converted = PyLong_AsUnsignedLongLong(value);
    } else {
        Ref index{PyNumber_Index(value)};
        if (!index) {
            prefix_type_error(parameter);
            return false;
        }
        converted = PyLong_AsUnsignedLongLong(index.get());
    }
    if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        prefix_type_error(parameter);
        return false;
    }
    count = static_cast<std::uint64_t>(converted);
    return true;
}

// ---------------------------------------------------------------------------
// The conversion

#ifdef TAVO_FAULT_INJECTION
// Test builds only (CMake option TAVO_FAULT_INJECTION): a document that starts
// with this marker throws from where the conversion runs, so tests can show
// that no C++ exception crosses into the interpreter.
void inject_fault(std::string_view document) {
    constexpr std::string_view marker = "#tavo-inject-fault:";
    if (!document.starts_with(marker)) return;
    const std::string_view kind = document.substr(marker.size());
    if (kind.starts_with("bad_alloc")) throw std::bad_alloc();
    if (kind.starts_with("logic_error")) throw std::logic_error("injected fault: index 7 outside 3 cells");
    if (kind.starts_with("empty_message")) throw std::runtime_error("");
    throw 42;  // something that is not even a std::exception
}
#endif

// Runs the conversion and turns its outcome into a bytes object or a raised
// exception. This is where C++ exceptions stop: out of memory becomes
// MemoryError, anything else the internal-fault exception.
PyObject* run_conversion(std::string_view document, const tavo::convert::ConversionOptions& options) noexcept {
    return tavo::python::guarded(kFaultWithoutMessage, [&]() -> PyObject* {
#ifdef TAVO_FAULT_INJECTION
        inject_fault(document);
#endif
        BytesStorage storage;
        tavo::convert::ConversionResult result =
            tavo::convert::convert_csv_to_tavo(document, options, tavo::ByteBuffer(storage));
        if (!result) {
            raise_with_text(PyExc_ValueError, result.error());
            return nullptr;
        }
        return storage.take(result->size());
    });
}

PyObject* csv_to_tavo(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    PyObject* slots[kParameterCount] = {nullptr, nullptr, nullptr};
    if (!bind_arguments(args, nargs, kwnames, slots)) return nullptr;

    // Converted in parameter order, so only the first wrong argument is reported,
    // and no CSV work starts before all three are known.
    std::string_view document;
    if (!read_document(slots[0], document)) return nullptr;
    tavo::convert::ConversionOptions options{kDefaultChunkSize, kDefaultSampleRows};
    if (slots[1] != nullptr && !read_count(slots[1], kParameterNames[1], options.chunk_size)) return nullptr;
    if (slots[2] != nullptr && !read_count(slots[2], kParameterNames[2], options.sample_rows)) return nullptr;

    return run_conversion(document, options);
}

// ---------------------------------------------------------------------------
// The module

PyMethodDef g_csv_to_tavo_def = {
    "csv_to_tavo",
    _PyCFunction_CAST(csv_to_tavo),
    METH_FASTCALL | METH_KEYWORDS,
    kCsvToTavoDoc,
};

// No method table: the function is added by the initialisation, bound to the
// module, with the module's name as its __module__.
// An empty docstring, so __doc__ is "" rather than None; the one function is
// added by populate(), with the module as its __self__.
PyModuleDef g_module_def = tavo::python::module_definition("_tavo", "", nullptr);

// Binds the function to the module and publishes it under its own __name__,
// appending that name to the module's __all__ (created when missing).
bool add_function(PyObject* module, PyMethodDef* definition) {
    Ref module_name{PyModule_GetNameObject(module)};
    if (!module_name) return false;
    Ref function{PyCMethod_New(definition, module, module_name.get(), nullptr)};
    if (!function) return false;
    Ref name{PyObject_GetAttrString(function.get(), "__name__")};
    if (!name) return false;

    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttrString(module, "__all__", &found) < 0) return false;
    Ref all{found};
    if (!all) {
        all = Ref{PyList_New(0)};
        if (!all) return false;
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "the module's __all__ is not a list");
        return false;
    }
    if (PyList_Append(all.get(), name.get()) < 0) return false;
    return PyObject_SetAttr(module, name.get(), function.get()) == 0;
}

bool populate(PyObject* module) { return add_function(module, &g_csv_to_tavo_def); }

}  // namespace

PyMODINIT_FUNC PyInit__tavo(void) {
    return tavo::python::init_module({&g_module_def, populate, g_owner_interpreter, g_module});
}
