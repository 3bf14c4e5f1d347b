// The Python boundary shared by the three modules: initialisation, the fault
// class and the raising of errors (boundary.hpp).
#include "src/python/boundary.hpp"

namespace tavo::python {

namespace {

constexpr char kFaultClassName[] = "TavoInternalError";
constexpr char kFaultClassDoc[] =
    "An internal fault of pytavo's native code (a broken invariant, not a\n"
    "problem of the input). Derives from BaseException so that a plain\n"
    "'except Exception' does not hide it.";

PyObject* g_fault_class = nullptr;  // strong reference, kept for the life of the process

}  // namespace

PyObject* fault_class(PyObject* module) {
    if (g_fault_class != nullptr) return g_fault_class;
    // Named after the package's _tavo, so the name does not depend on which of
    // the modules is loaded first; kept in the interpreter's dictionary for
    // extensions, so the modules (each a shared object of its own) find the
    // one class.
    const char* module_name = PyModule_GetName(module);
    if (module_name == nullptr) return nullptr;
    const std::string_view full{module_name};
    const std::size_t dot = full.rfind('.');
    Ref qualified{dot == std::string_view::npos
                      ? PyUnicode_FromFormat("_tavo.%s", kFaultClassName)
                      : PyUnicode_FromFormat("%.*s._tavo.%s", static_cast<int>(dot), module_name,
                                             kFaultClassName)};
    if (!qualified) return nullptr;
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (shared == nullptr) {
        PyErr_SetString(PyExc_ImportError, "the interpreter keeps no dictionary for extensions");
        return nullptr;
    }
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(shared, qualified.get(), &found) < 0) return nullptr;
    if (found == nullptr) {
        const char* name = PyUnicode_AsUTF8(qualified.get());
        if (name == nullptr) return nullptr;
        found = PyErr_NewExceptionWithDoc(name, kFaultClassDoc, PyExc_BaseException, nullptr);
        if (found == nullptr) return nullptr;
        if (PyDict_SetItem(shared, qualified.get(), found) < 0) {
            Py_DECREF(found);
            return nullptr;
        }
    }
    g_fault_class = found;
    return g_fault_class;
}

bool add_fault_class(PyObject* module) {
    PyObject* cls = fault_class(module);
    return cls != nullptr && PyModule_AddObjectRef(module, kFaultClassName, cls) == 0;
}

void raise_with_text(PyObject* exception_class, std::string_view text) {
    Ref message{PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace")};
    if (!message) return;  // MemoryError is pending instead
    PyErr_SetObject(exception_class, message.get());
}

void raise_internal_fault(std::string_view what, std::string_view fallback) {
    // The class exists once a module has initialised; SystemError only guards
    // a fault raised before that.
    raise_with_text(g_fault_class != nullptr ? g_fault_class : PyExc_SystemError,
                    what.empty() ? fallback : what);
}

PyObject* init_module(const ModuleInit& init) {
    const char* name = init.definition->m_name;
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    const std::int64_t interpreter_id = PyInterpreterState_GetID(interpreter);
    if (interpreter_id < 0) return nullptr;

    // The first interpreter to get here owns the module for the rest of the
    // process; the same interpreter may run the entry point again.
    std::int64_t owner = -1;
    if (!init.owner_interpreter.compare_exchange_strong(owner, interpreter_id) &&
        owner != interpreter_id) {
        PyErr_Format(PyExc_ImportError,
                     "%s does not support sub-interpreters: it was loaded by interpreter %lld "
                     "and cannot be initialised in interpreter %lld",
                     name, static_cast<long long>(owner), static_cast<long long>(interpreter_id));
        return nullptr;
    }

    if (init.module != nullptr) return Py_NewRef(init.module);

    Ref module{PyModule_Create2(init.definition, kModuleApiVersion)};
    if (!module) return nullptr;
    if (init.populate != nullptr && !init.populate(module.get())) return nullptr;
    if (fault_class(module.get()) == nullptr) return nullptr;

    init.module = Py_NewRef(module.get());
    return module.release();
}

}  // namespace tavo::python
