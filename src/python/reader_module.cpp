// The _reader extension module: the native face of pytavo.read_tavo and
// pytavo.open_tavo.
//
//   read(data: bytes) -> Table         a whole file decoded (the interpreter lock
//                                      is released while it decodes)
//   open(path: str) -> File            a file mapped into memory; its header and
//                                      table metadata decoded, slices on demand
//   Table: info(), slice_row_counts(), per-column accessors, and the Arrow
//          PyCapsule interface (__arrow_c_schema__, __arrow_c_stream__)
//   File:  info(), size(), iter_slices() -> iterator of one-slice Tables,
//          read() -> Table, close(), and the Arrow PyCapsule interface
//
// The files of this module that include Python.h are this one,
// reader_values.cpp, reader_support.hpp and the shared boundary.hpp; everything
// else (src/read_back) is plain C++ that reports failures as values. Malformed
// files raise pytavo.reader.TavoFormatError, internal faults TavoInternalError
// (boundary.hpp).

#include "src/python/reader_support.hpp"

#include <memory>
#include <mutex>
#include <string>

#include "src/read_back/arrow_export.hpp"
#include "src/read_back/decode_table.hpp"
#include "src/read_back/mapped_file.hpp"
#include "src/python/reader_values.hpp"
#include "src/read_back/slice_source.hpp"

namespace tavo::python {

using read_back::decode_metadata;
using read_back::decode_table;
using read_back::export_schema;
using read_back::export_stream;
using read_back::FileSlices;
using read_back::MappedFile;
using read_back::SliceData;
using read_back::SliceSource;
using read_back::TableSlices;
using read_back::TavoBytes;

namespace {

// The bytes of a bytes object, kept alive by a reference that is dropped with
// the interpreter lock held, whatever thread drops the last owner (a consumer
// may release an Arrow array from a thread of its own).
class PyBytesSource final : public TavoBytes {
public:
    explicit PyBytesSource(PyObject* bytes) noexcept
        : TavoBytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes)),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))),
          bytes_(Py_NewRef(bytes)) {}
    ~PyBytesSource() override {
        if (Py_IsFinalizing()) return;  // the interpreter is going away: its memory with it
        const PyGILState_STATE state = PyGILState_Ensure();
        Py_DECREF(bytes_);
        PyGILState_Release(state);
    }

private:
    PyObject* bytes_;
};

// ---------------------------------------------------------------------------
// Capsules of the Arrow PyCapsule interface

void schema_capsule_free(PyObject* capsule) {
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
    if (schema == nullptr) {
        PyErr_Clear();
        return;
    }
    if (schema->release != nullptr) schema->release(schema);
    delete schema;
}

void stream_capsule_free(PyObject* capsule) {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (stream == nullptr) {
        PyErr_Clear();
        return;
    }
    if (stream->release != nullptr) stream->release(stream);
    delete stream;
}

PyObject* schema_capsule(const tavo::FileMetadata& metadata) {
    auto schema = std::make_unique<ArrowSchema>();
    schema->release = nullptr;
    export_schema(metadata, schema.get());
    PyObject* capsule = PyCapsule_New(schema.get(), "arrow_schema", &schema_capsule_free);
    if (capsule == nullptr) {
        schema->release(schema.get());
        return nullptr;
    }
    schema.release();
    return capsule;
}

PyObject* stream_capsule(std::shared_ptr<const tavo::FileMetadata> metadata, std::unique_ptr<SliceSource> slices) {
    auto stream = std::make_unique<ArrowArrayStream>();
    stream->release = nullptr;
    export_stream(std::move(metadata), std::move(slices), stream.get());
    PyObject* capsule = PyCapsule_New(stream.get(), "arrow_array_stream", &stream_capsule_free);
    if (capsule == nullptr) {
        stream->release(stream.get());
        return nullptr;
    }
    stream.release();
    return capsule;
}

// __arrow_c_stream__(requested_schema=None): a requested schema is accepted and
// not acted on, as the interface allows; the consumer casts if it must.
bool parse_requested_schema(PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"requested_schema", nullptr};
    PyObject* requested = Py_None;
    return PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__", const_cast<char**>(keywords),
                                       &requested) != 0;
}

// ---------------------------------------------------------------------------
// Table

struct TableObject {
    PyObject_HEAD
    std::shared_ptr<const TableData>* data;
};

PyTypeObject* g_table_type = nullptr;  // strong references, kept for the life of the process

PyObject* new_table(std::shared_ptr<const TableData> data) {
    auto* self = PyObject_New(TableObject, g_table_type);
    if (self == nullptr) return nullptr;
    self->data = new (std::nothrow) std::shared_ptr<const TableData>(std::move(data));
    if (self->data == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject*>(self);
}

void table_dealloc(PyObject* self) {
    delete reinterpret_cast<TableObject*>(self)->data;
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(type);
}

const TableData& table_of(PyObject* self) { return **reinterpret_cast<TableObject*>(self)->data; }

// Parses a column index argument; false with IndexError or TypeError set.
bool column_index(PyObject* self, PyObject* arg, std::size_t* out) {
    const Py_ssize_t j = PyLong_AsSsize_t(arg);
    if (j == -1 && PyErr_Occurred()) return false;
    if (j < 0 || static_cast<std::size_t>(j) >= table_of(self).metadata->columns.size()) {
        PyErr_SetString(PyExc_IndexError, "column index out of range");
        return false;
    }
    *out = static_cast<std::size_t>(j);
    return true;
}

template <PyObject* (*F)(const TableData&, std::size_t)>
PyObject* table_column_method(PyObject* self, PyObject* arg) {
    return guarded([&]() -> PyObject* {
        std::size_t j;
        if (!column_index(self, arg, &j)) return nullptr;
        return F(table_of(self), j);
    });
}

PyObject* table_info(PyObject* self, PyObject*) {
    return guarded([&] { return metadata_to_python(*table_of(self).metadata); });
}

PyObject* table_slice_row_counts(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const TableData& t = table_of(self);
        Ref out(PyTuple_New(static_cast<Py_ssize_t>(t.slices.size())));
        if (!out) return nullptr;
        for (std::size_t i = 0; i < t.slices.size(); ++i) {
            PyObject* n = PyLong_FromUnsignedLong(t.slices[i]->slice.rows);
            if (n == nullptr) return nullptr;
            PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), n);
        }
        return out.release();
    });
}

PyObject* table_invalid_count(PyObject* self, PyObject* arg) {
    return guarded([&]() -> PyObject* {
        std::size_t j;
        if (!column_index(self, arg, &j)) return nullptr;
        unsigned long long n = 0;
        for (const auto& s : table_of(self).slices) n += s->slice.columns[j].invalid_count;
        return PyLong_FromUnsignedLongLong(n);
    });
}

PyObject* table_pylist(PyObject* self, PyObject* args) {
    return guarded([&]() -> PyObject* {
        PyObject* column;
        Py_ssize_t start, stop;
        if (!PyArg_ParseTuple(args, "Onn:pylist", &column, &start, &stop)) return nullptr;
        std::size_t j;
        if (!column_index(self, column, &j)) return nullptr;
        if (start < 0) start = 0;
        if (stop < start) stop = start;
        return column_pylist(table_of(self), j, static_cast<std::size_t>(start), static_cast<std::size_t>(stop));
    });
}

PyObject* table_arrow_schema(PyObject* self, PyObject*) {
    return guarded([&] { return schema_capsule(*table_of(self).metadata); });
}

PyObject* table_arrow_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        if (!parse_requested_schema(args, kwargs)) return nullptr;
        const auto& data = *reinterpret_cast<TableObject*>(self)->data;
        return stream_capsule(data->metadata, std::make_unique<TableSlices>(data));
    });
}

PyMethodDef table_methods[] = {
    {"info", table_info, METH_NOARGS, "(version, entries, declarations, columns) of the table metadata."},
    {"slice_row_counts", table_slice_row_counts, METH_NOARGS, "Rows per slice."},
    {"values", table_column_method<column_values>, METH_O, "Values of column j, all slices."},
    {"valid", table_column_method<column_valid>, METH_O, "Validity of column j, one byte per row."},
    {"invalid_count", table_invalid_count, METH_O, "Invalid cells of column j."},
    {"pylist", table_pylist, METH_VARARGS, "pylist(j, start, stop): rows of column j, None when invalid."},
    {"replaced", table_column_method<column_replaced>, METH_O, "HasReplacedValue of column j, or None."},
    {"error_codes", table_column_method<column_error_codes>, METH_O, "ErrorCode values of column j, or None."},
    {"slice_properties", table_column_method<column_slice_properties>, METH_O,
     "Further named properties of column j, per slice."},
    {"__arrow_c_schema__", table_arrow_schema, METH_NOARGS, "The table's schema as an Arrow schema capsule."},
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(table_arrow_stream)),
     METH_VARARGS | METH_KEYWORDS, "The table as an Arrow stream capsule: one record batch per slice."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot table_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(table_dealloc)},
    {Py_tp_methods, table_methods},
    {Py_tp_doc, const_cast<char*>("A decoded TAVO table (made by read() and by File).")},
    {0, nullptr},
};

PyType_Spec table_type_def = {"pytavo._reader.Table", sizeof(TableObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, table_slots};

// ---------------------------------------------------------------------------
// SliceIterator: a file's slices, one decoded per step

struct SliceIteratorObject {
    PyObject_HEAD
    FileSlices* slices;
    std::shared_ptr<const tavo::FileMetadata>* metadata;
    std::mutex* lock;  // steps from several threads run one at a time
};

PyTypeObject* g_slice_iterator_type = nullptr;

void slice_iterator_dealloc(PyObject* self) {
    auto* it = reinterpret_cast<SliceIteratorObject*>(self);
    delete it->slices;
    delete it->metadata;
    delete it->lock;
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject* slice_iterator_next(PyObject* self) {
    return guarded([&]() -> PyObject* {
        auto* it = reinterpret_cast<SliceIteratorObject*>(self);
        std::optional<tavo::ReadResult<std::shared_ptr<const SliceData>>> next;
        if (!without_lock([&] {
                std::lock_guard<std::mutex> hold(*it->lock);
                next.emplace(it->slices->next());
            })) {
            return nullptr;
        }
        if (!*next) {
            raise_format_error(next->error());
            return nullptr;
        }
        if (!**next) return nullptr;  // StopIteration
        auto table = std::make_shared<TableData>();
        table->source = (**next)->source;
        table->metadata = *it->metadata;
        table->slices.push_back(std::move(**next));
        return new_table(std::move(table));
    });
}

PyType_Slot slice_iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(slice_iterator_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(slice_iterator_next)},
    {Py_tp_doc, const_cast<char*>("The slices of a file, each decoded when it is reached.")},
    {0, nullptr},
};

PyType_Spec slice_iterator_type_def = {"pytavo._reader.SliceIterator", sizeof(SliceIteratorObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slice_iterator_slots};

// ---------------------------------------------------------------------------
// File

struct FileObject {
    PyObject_HEAD
    std::shared_ptr<const TavoBytes>* source;  // null once closed
    std::shared_ptr<const tavo::FileMetadata>* metadata;
};

PyTypeObject* g_file_type = nullptr;

void file_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FileObject*>(self);
    delete f->source;
    delete f->metadata;
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(type);
}

// The open file's source; nullptr with ValueError set once it is closed.
const std::shared_ptr<const TavoBytes>* open_source(PyObject* self) {
    auto* f = reinterpret_cast<FileObject*>(self);
    if (f->source == nullptr) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on closed TAVO file");
        return nullptr;
    }
    return f->source;
}

PyObject* file_info(PyObject* self, PyObject*) {
    return guarded([&] { return metadata_to_python(**reinterpret_cast<FileObject*>(self)->metadata); });
}

PyObject* file_size(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const auto* source = open_source(self);
        if (source == nullptr) return nullptr;
        return PyLong_FromSize_t((*source)->size());
    });
}

// The open file's slices, each decoded when it is reached; nullptr with
// ValueError (closed) or TavoFormatError set.
std::unique_ptr<FileSlices> open_slices(PyObject* self) {
    const auto* source = open_source(self);
    if (source == nullptr) return nullptr;
    auto slices = FileSlices::open(*source);
    if (!slices) {
        raise_format_error(slices.error());
        return nullptr;
    }
    return std::move(*slices);
}

PyObject* file_iter_slices(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto slices = open_slices(self);
        if (slices == nullptr) return nullptr;
        auto* it = PyObject_New(SliceIteratorObject, g_slice_iterator_type);
        if (it == nullptr) return nullptr;
        it->slices = nullptr;
        it->metadata = nullptr;
        it->lock = nullptr;
        Ref owner(reinterpret_cast<PyObject*>(it));
        it->metadata = new std::shared_ptr<const tavo::FileMetadata>(*reinterpret_cast<FileObject*>(self)->metadata);
        it->lock = new std::mutex();
        it->slices = slices.release();
        return owner.release();
    });
}

// Decodes a whole file without the interpreter lock into a new Table, or
// raises TavoFormatError or MemoryError.
PyObject* decode_to_table(std::shared_ptr<const TavoBytes> source) {
    std::optional<tavo::ReadResult<std::shared_ptr<const TableData>>> table;
    if (!without_lock([&] { table.emplace(decode_table(source)); })) return nullptr;
    if (!*table) {
        raise_format_error(table->error());
        return nullptr;
    }
    return new_table(std::move(**table));
}

PyObject* file_read(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const auto* source = open_source(self);
        if (source == nullptr) return nullptr;
        std::shared_ptr<const TavoBytes> keep = *source;
        return decode_to_table(std::move(keep));
    });
}

PyObject* file_close(PyObject* self, PyObject*) {
    auto* f = reinterpret_cast<FileObject*>(self);
    delete f->source;  // tables and arrays made from the file keep the mapping
    f->source = nullptr;
    Py_RETURN_NONE;
}

PyObject* file_closed(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<FileObject*>(self)->source == nullptr);
}

PyObject* file_arrow_schema(PyObject* self, PyObject*) {
    return guarded([&] { return schema_capsule(**reinterpret_cast<FileObject*>(self)->metadata); });
}

PyObject* file_arrow_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        if (!parse_requested_schema(args, kwargs)) return nullptr;
        auto slices = open_slices(self);
        if (slices == nullptr) return nullptr;
        return stream_capsule(*reinterpret_cast<FileObject*>(self)->metadata, std::move(slices));
    });
}

PyMethodDef file_methods[] = {
    {"info", file_info, METH_NOARGS, "(version, entries, declarations, columns) of the table metadata."},
    {"size", file_size, METH_NOARGS, "The file's size in bytes."},
    {"iter_slices", file_iter_slices, METH_NOARGS, "An iterator of one-slice Tables, decoded as reached."},
    {"read", file_read, METH_NOARGS, "The whole file as one Table."},
    {"close", file_close, METH_NOARGS, "Drops the file's mapping (tables made from it keep what they need)."},
    {"__arrow_c_schema__", file_arrow_schema, METH_NOARGS, "The table's schema as an Arrow schema capsule."},
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(file_arrow_stream)),
     METH_VARARGS | METH_KEYWORDS, "The file as an Arrow stream capsule: one record batch per slice."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef file_getset[] = {
    {"closed", file_closed, nullptr, "True once close() was called.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot file_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(file_dealloc)},
    {Py_tp_methods, file_methods},
    {Py_tp_getset, file_getset},
    {Py_tp_doc, const_cast<char*>("A TAVO file mapped into memory (made by open()).")},
    {0, nullptr},
};

PyType_Spec file_type_def = {"pytavo._reader.File", sizeof(FileObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, file_slots};

// ---------------------------------------------------------------------------
// Module functions

PyObject* reader_read(PyObject*, PyObject* arg) {
    return guarded([&]() -> PyObject* {
        if (!PyBytes_Check(arg)) {
            PyErr_Format(PyExc_TypeError, "read() expects bytes, not %.200s", Py_TYPE(arg)->tp_name);
            return nullptr;
        }
        std::shared_ptr<const TavoBytes> source = std::make_shared<PyBytesSource>(arg);
        return decode_to_table(std::move(source));
    });
}

PyObject* reader_open(PyObject*, PyObject* arg) {
    return guarded([&]() -> PyObject* {
        PyObject* encoded = nullptr;
        if (!PyUnicode_FSConverter(arg, &encoded)) return nullptr;
        Ref path(encoded);
        auto mapped = MappedFile::open(PyBytes_AS_STRING(path.get()));
        if (!mapped) {
            errno = mapped.error().first;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, arg);
            return nullptr;
        }
        std::shared_ptr<const TavoBytes> source = std::move(*mapped);
        auto metadata = decode_metadata(*source);
        if (!metadata) {
            raise_format_error(metadata.error());
            return nullptr;
        }
        auto* f = PyObject_New(FileObject, g_file_type);
        if (f == nullptr) return nullptr;
        f->source = nullptr;
        f->metadata = nullptr;
        Ref owner(reinterpret_cast<PyObject*>(f));
        f->metadata = new std::shared_ptr<const tavo::FileMetadata>(std::move(*metadata));
        f->source = new std::shared_ptr<const TavoBytes>(std::move(source));
        return owner.release();
    });
}

PyMethodDef module_methods[] = {
    {"read", reader_read, METH_O, "read(data: bytes) -> Table: decode a whole TAVO file."},
    {"open", reader_open, METH_O, "open(path) -> File: map a TAVO file and decode its metadata."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_reader",
    "The native TAVO reader behind pytavo.read_tavo and pytavo.open_tavo.", -1, module_methods,
    nullptr, nullptr, nullptr, nullptr,
};

std::atomic<std::int64_t> g_owner_interpreter{-1};
PyObject* g_module = nullptr;  // strong reference, kept for the life of the process

PyTypeObject* make_type(PyTypeObject*& cell, PyType_Spec* spec) {
    if (cell == nullptr) cell = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
    return cell;
}

// The types are made once per process, like the module.
bool populate(PyObject* module) {
    return make_type(g_table_type, &table_type_def) != nullptr &&
           make_type(g_slice_iterator_type, &slice_iterator_type_def) != nullptr &&
           make_type(g_file_type, &file_type_def) != nullptr && add_fault_class(module);
}

}  // namespace

void raise_format_error(const tavo::FormatError& error) {
    Ref module(PyImport_ImportModule("pytavo.reader"));
    if (!module) return;
    Ref cls(PyObject_GetAttrString(module.get(), "TavoFormatError"));
    if (!cls) return;
    Ref reason(PyUnicode_DecodeUTF8(error.reason.data(), static_cast<Py_ssize_t>(error.reason.size()), "replace"));
    if (!reason) return;
    Ref exc(PyObject_CallFunction(cls.get(), "nO", static_cast<Py_ssize_t>(error.offset), reason.get()));
    if (!exc) return;
    PyErr_SetObject(cls.get(), exc.get());
}

}  // namespace tavo::python

PyMODINIT_FUNC PyInit__reader(void) {
    using namespace tavo::python;
    return init_module({&module_def, populate, g_owner_interpreter, g_module});
}
