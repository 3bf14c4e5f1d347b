#pragma once
// The one Python boundary of pytavo's three extension modules: how a module
// initialises, and how C++ failures become Python exceptions.
//
// Initialisation (init_module): single-phase, one module object per process.
// The first interpreter that loads a module owns it; another is refused with
// ImportError, and the owner running the entry point again (after the module
// was removed from sys.modules) gets the same module object back.
//
// Fault policy: a broken invariant (a C++ exception other than
// std::bad_alloc) is raised as TavoInternalError, which derives directly from
// BaseException so that 'except Exception' does not hide it. It is one class
// for all modules of the package, whichever module raises it; running out of
// memory is MemoryError. No C++ exception crosses into the interpreter.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <string_view>

#include "src/python/ref.hpp"

namespace tavo::python {

// The API version that PyModule_Create2 is given (CPython 3.13).
inline constexpr int kModuleApiVersion = 1013;

// The definition of a module with no per-module state (m_size 0: the module
// is made once per process) and no slots, as every module of the package is.
inline PyModuleDef module_definition(const char* name, const char* doc, PyMethodDef* methods) noexcept {
    return PyModuleDef{PyModuleDef_HEAD_INIT, name, doc, 0, methods, nullptr, nullptr, nullptr, nullptr};
}

// What a module's entry point runs through init_module.
struct ModuleInit {
    PyModuleDef* definition;
    // Adds the module's attributes beyond its method table; false with an
    // exception set on failure.
    bool (*populate)(PyObject* module);
    // Process-wide cells of the module (see init_module).
    std::atomic<std::int64_t>& owner_interpreter;
    PyObject*& module;
};

// The body of a PyInit function: refuses a second interpreter, returns the
// module already made (a new reference), or creates it from the definition,
// makes sure the fault class exists and runs `populate`. Null with an exception
// set on failure; the module cell then stays empty and the import can be
// retried.
PyObject* init_module(const ModuleInit& init);

// The fault class of the module's package, created on first use and kept for
// the life of the process (a borrowed reference), or null with an exception
// set. Its name is "<package>._tavo.TavoInternalError" ("_tavo.TavoInternalError"
// for a module loaded on its own), whichever module asks first.
PyObject* fault_class(PyObject* module);

// Adds the fault class to the module as "TavoInternalError".
bool add_fault_class(PyObject* module);

// Sets a Python exception of `exception_class` whose message is `text`, decoded
// as UTF-8 with undecodable bytes replaced.
void raise_with_text(PyObject* exception_class, std::string_view text);

// Raises the fault class with `what`, or with `fallback` when `what` is empty.
void raise_internal_fault(std::string_view what, std::string_view fallback);

// Runs `body` (which returns a new reference, or null with an exception set)
// and turns anything it throws into a Python exception by the fault policy.
// `fallback` is the fault's text when the exception carries none.
template <class F>
PyObject* guarded(std::string_view fallback, F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& fault) {
        raise_internal_fault(fault.what(), fallback);
    } catch (...) {
        raise_internal_fault({}, fallback);
    }
    return nullptr;
}

}  // namespace tavo::python
