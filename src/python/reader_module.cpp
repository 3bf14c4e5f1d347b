// The _reader extension module: the native face of pytavo.read_tavo and
// pytavo.open_tavo.
//
//   read(data: bytes, columns=None, threads=1) -> Table
//                                      a whole file decoded (the interpreter lock
//                                      is released while it decodes)
//   open(path: str) -> File            a file mapped into memory; its header and
//                                      table metadata decoded, slices on demand
//   Table: info(), slice_row_counts(), per-column accessors, renamed(names),
//          slice(offset, length), and the Arrow PyCapsule interface
//          (__arrow_c_schema__, __arrow_c_stream__(requested_schema))
//   File:  info(), size(), iter_slices(columns, threads) -> iterator of
//          one-slice Tables, read(columns, threads) -> Table,
//          rows(offset, length, columns, threads) -> Table,
//          summary(check, threads), view(columns, names) -> File, close(), and
//          the Arrow PyCapsule interface (__arrow_c_stream__(requested_schema,
//          threads))
//
// `columns` are indices into the columns a File or Table shows (a view may
// show some of the file's columns, in another order, under other names);
// `threads` decode slices at once (src/read_back/slice_source.hpp), never
// touching an interpreter object, and never with the interpreter lock held.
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

#include "src/python/reader_values.hpp"
#include "src/read_back/arrow_export.hpp"
#include "src/read_back/decode_table.hpp"
#include "src/read_back/mapped_file.hpp"
#include "src/read_back/slice_source.hpp"
#include "src/read_back/table_views.hpp"

namespace tavo::python {

using read_back::decode_metadata;
using read_back::decode_table;
using read_back::export_schema;
using read_back::export_stream;
using read_back::FileSlices;
using read_back::MappedFile;
using read_back::ReadPlan;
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

// The destructor of a capsule that owns an exported Arrow struct (a schema or a
// stream) named `Name`: releases it unless a consumer took it, then frees it.
template <class Exported, const char* Name>
void capsule_free(PyObject* capsule) {
    auto* exported = static_cast<Exported*>(PyCapsule_GetPointer(capsule, Name));
    if (exported == nullptr) {
        PyErr_Clear();
        return;
    }
    if (exported->release != nullptr) exported->release(exported);
    delete exported;
}

// A capsule named `Name` owning `exported` (already filled in); nullptr with an
// exception set, the struct released, when none can be made.
template <class Exported, const char* Name>
PyObject* owning_capsule(std::unique_ptr<Exported> exported) {
    PyObject* capsule = PyCapsule_New(exported.get(), Name, &capsule_free<Exported, Name>);
    if (capsule == nullptr) {
        exported->release(exported.get());
        return nullptr;
    }
    exported.release();
    return capsule;
}

constexpr char kSchemaCapsule[] = "arrow_schema";
constexpr char kStreamCapsule[] = "arrow_array_stream";

PyObject* schema_capsule(const tavo::FileMetadata& metadata) {
    auto schema = std::make_unique<ArrowSchema>();
    schema->release = nullptr;
    export_schema(metadata, schema.get());
    return owning_capsule<ArrowSchema, kSchemaCapsule>(std::move(schema));
}

PyObject* stream_capsule(std::shared_ptr<const tavo::FileMetadata> metadata, std::unique_ptr<SliceSource> slices,
                         std::optional<std::vector<std::uint32_t>> columns = std::nullopt) {
    auto stream = std::make_unique<ArrowArrayStream>();
    stream->release = nullptr;
    export_stream(std::move(metadata), std::move(slices), stream.get(), std::move(columns));
    return owning_capsule<ArrowArrayStream, kStreamCapsule>(std::move(stream));
}

using Columns = std::optional<std::vector<std::uint32_t>>;

// Raises ValueError when a column's name cannot go through the Arrow C
// interface; false then.
bool check_exportable(const tavo::FileMetadata& metadata) {
    if (auto refused = read_back::unexportable_name(metadata)) {
        raise_with_text(PyExc_ValueError, *refused);
        return false;
    }
    return true;
}

// A list of column positions among `n` columns, each at most once; None for all
// of them. False with an exception set.
bool parse_columns(PyObject* arg, std::size_t n, Columns* out) {
    out->reset();
    if (arg == Py_None) return true;
    Ref seq(PySequence_Fast(arg, "columns must be a sequence of column positions"));
    if (!seq) return false;
    const Py_ssize_t m = PySequence_Fast_GET_SIZE(seq.get());
    std::vector<std::uint32_t> columns;
    std::vector<bool> seen(n, false);
    for (Py_ssize_t i = 0; i < m; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
        if (!PyLong_Check(item) || PyBool_Check(item)) {
            PyErr_Format(PyExc_TypeError, "a column position must be an int, not %.200s", Py_TYPE(item)->tp_name);
            return false;
        }
        const Py_ssize_t j = PyLong_AsSsize_t(item);
        if (j == -1 && PyErr_Occurred()) return false;
        if (j < 0 || static_cast<std::size_t>(j) >= n) {
            PyErr_Format(PyExc_IndexError, "column position %zd out of range (%zu columns)", j, n);
            return false;
        }
        if (seen[static_cast<std::size_t>(j)]) {
            PyErr_Format(PyExc_ValueError, "column %zd is selected twice", j);
            return false;
        }
        seen[static_cast<std::size_t>(j)] = true;
        columns.push_back(static_cast<std::uint32_t>(j));
    }
    *out = std::move(columns);
    return true;
}

bool parse_threads(Py_ssize_t threads, std::size_t* out) {
    if (threads < 1) {
        PyErr_Format(PyExc_ValueError, "threads must be at least 1, not %zd", threads);
        return false;
    }
    *out = static_cast<std::size_t>(threads);
    return true;
}

// Positions among a view's columns, as positions among the columns beneath it.
Columns compose(const Columns& view, const Columns& columns) {
    if (!view) return columns;
    if (!columns) return view;
    std::vector<std::uint32_t> out;
    out.reserve(columns->size());
    for (const std::uint32_t k : *columns) out.push_back((*view)[k]);
    return out;
}

// The columns an Arrow schema capsule asks for, by name: each field takes the
// first column of its name not taken yet. None when it asks for every column in
// order. False with ValueError or TypeError set when it names a column that is
// not there.
bool requested_columns(PyObject* requested, const tavo::FileMetadata& metadata, Columns* out) {
    out->reset();
    if (requested == Py_None) return true;
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(requested, "arrow_schema"));
    if (schema == nullptr) return false;
    if (schema->format == nullptr || std::string_view(schema->format) != "+s") {
        PyErr_SetString(PyExc_ValueError, "requested_schema must be a struct schema, one field per column");
        return false;
    }
    const std::size_t n = metadata.columns.size();
    std::vector<bool> taken(n, false);
    std::vector<std::uint32_t> columns;
    for (std::int64_t i = 0; i < schema->n_children; ++i) {
        const ArrowSchema* field = schema->children[i];
        const std::string_view name = field->name != nullptr ? field->name : "";
        std::size_t j = 0;
        while (j < n && (taken[j] || metadata.columns[j].name != name)) ++j;
        if (j == n) {
            const std::string text =
                "requested_schema asks for a column " + tavo::quoted(name) + " that is not among the columns read";
            raise_with_text(PyExc_ValueError, text);
            return false;
        }
        taken[j] = true;
        columns.push_back(static_cast<std::uint32_t>(j));
    }
    bool identity = columns.size() == n;
    for (std::size_t k = 0; identity && k < n; ++k) identity = columns[k] == k;
    if (!identity) *out = std::move(columns);
    return true;
}

// The metadata with its columns renamed: a sequence of str, one per column.
bool renamed_metadata(const tavo::FileMetadata& metadata, PyObject* names,
                      std::shared_ptr<const tavo::FileMetadata>* out) {
    Ref seq(PySequence_Fast(names, "names must be a sequence of str"));
    if (!seq) return false;
    const Py_ssize_t m = PySequence_Fast_GET_SIZE(seq.get());
    if (static_cast<std::size_t>(m) != metadata.columns.size()) {
        PyErr_Format(PyExc_ValueError, "%zd names for %zu columns", m, metadata.columns.size());
        return false;
    }
    auto renamed = std::make_shared<tavo::FileMetadata>(metadata);
    for (Py_ssize_t i = 0; i < m; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "a column name must be a str, not %.200s", Py_TYPE(item)->tp_name);
            return false;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item, &size);
        if (text == nullptr) return false;
        renamed->columns[static_cast<std::size_t>(i)].name.assign(text, static_cast<std::size_t>(size));
    }
    *out = std::move(renamed);
    return true;
}

// A file's slices with the interpreter lock released while each is decoded,
// when the thread asking holds it (a consumer may also ask from a thread of its
// own, without it).
//
// Whether it holds the lock is whether it has a thread state attached
// (PyGILState_Check answers 1 for every thread once a subinterpreter exists).
bool holds_lock() noexcept { return Py_IsInitialized() && PyThreadState_GetUnchecked() != nullptr; }

class LockFreeSlices final : public SliceSource {
public:
    explicit LockFreeSlices(std::unique_ptr<FileSlices> slices) noexcept : slices_(std::move(slices)) {}
    ~LockFreeSlices() override {
        if (holds_lock()) {
            Py_BEGIN_ALLOW_THREADS  // waits for the workers to finish their slices
                slices_.reset();
            Py_END_ALLOW_THREADS
        }
    }
    tavo::ReadResult<std::shared_ptr<const SliceData>> next() override {
        if (!holds_lock()) return slices_->next();
        std::optional<tavo::ReadResult<std::shared_ptr<const SliceData>>> out;
        std::exception_ptr thrown;
        Py_BEGIN_ALLOW_THREADS try { out.emplace(slices_->next()); } catch (...) {
            thrown = std::current_exception();
        }
        Py_END_ALLOW_THREADS if (thrown) std::rethrow_exception(thrown);
        return std::move(*out);
    }

private:
    std::unique_ptr<FileSlices> slices_;
};

// Frees an instance of one of the module's heap types, its fields already
// released, and drops the reference it held to its type.
void free_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(type);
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
    free_instance(self);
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
    return guarded([&]() -> PyObject* {
        if (!check_exportable(*table_of(self).metadata)) return nullptr;
        return schema_capsule(*table_of(self).metadata);
    });
}

// __arrow_c_stream__(requested_schema=None): the columns a requested schema
// names, in its order (the consumer casts their types if it must).
PyObject* table_arrow_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"requested_schema", nullptr};
        PyObject* requested = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__", const_cast<char**>(keywords),
                                         &requested)) {
            return nullptr;
        }
        const auto& data = *reinterpret_cast<TableObject*>(self)->data;
        Columns columns;
        if (!requested_columns(requested, *data->metadata, &columns)) return nullptr;
        auto metadata =
            columns ? std::make_shared<const tavo::FileMetadata>(read_back::select_metadata(*data->metadata, columns))
                    : data->metadata;
        if (!check_exportable(*metadata)) return nullptr;
        return stream_capsule(std::move(metadata), std::make_unique<TableSlices>(data), std::move(columns));
    });
}

PyObject* table_renamed(PyObject* self, PyObject* names) {
    return guarded([&]() -> PyObject* {
        const TableData& t = table_of(self);
        std::shared_ptr<const tavo::FileMetadata> metadata;
        if (!renamed_metadata(*t.metadata, names, &metadata)) return nullptr;
        auto table = std::make_shared<TableData>(TableData{t.source, std::move(metadata), t.slices});
        return new_table(std::move(table));
    });
}

// slice(offset, length): rows [offset, offset + length), clipped to the table;
// whole slices are shared, the two at the edges cut (copied).
PyObject* table_slice(PyObject* self, PyObject* args) {
    return guarded([&]() -> PyObject* {
        unsigned long long offset = 0, length = 0;
        if (!PyArg_ParseTuple(args, "KK:slice", &offset, &length)) return nullptr;
        const TableData& t = table_of(self);
        auto table = std::make_shared<TableData>();
        table->source = t.source;
        table->metadata = t.metadata;
        const std::uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
        std::uint64_t row = 0;
        for (const auto& s : t.slices) {
            const std::uint64_t begin_row = row, end_row = row + s->slice.rows;
            row = end_row;
            if (end_row <= offset || begin_row >= end) continue;
            const auto b = static_cast<std::uint32_t>(std::max<std::uint64_t>(offset, begin_row) - begin_row);
            const auto e = static_cast<std::uint32_t>(std::min(end, end_row) - begin_row);
            if (b == 0 && e == s->slice.rows) {
                table->slices.push_back(s);
            } else {
                table->slices.push_back(
                    std::make_shared<const SliceData>(SliceData{s->source, read_back::cut_rows(s->slice, b, e)}));
            }
        }
        return new_table(std::move(table));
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
    {"renamed", table_renamed, METH_O, "renamed(names): the same table, its columns under these names."},
    {"slice", table_slice, METH_VARARGS, "slice(offset, length): those rows of the table."},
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
    // Each step gathers slices until they hold batch_rows rows or span
    // batch_bytes of the file's bytes of the columns read (0: no bound), one
    // slice at least.
    unsigned long long batch_rows;
    unsigned long long batch_bytes;
};

PyTypeObject* g_slice_iterator_type = nullptr;

void slice_iterator_dealloc(PyObject* self) {
    auto* it = reinterpret_cast<SliceIteratorObject*>(self);
    delete it->slices;
    delete it->metadata;
    delete it->lock;
    free_instance(self);
}

PyObject* slice_iterator_next(PyObject* self) {
    return guarded([&]() -> PyObject* {
        auto* it = reinterpret_cast<SliceIteratorObject*>(self);
        auto table = std::make_shared<TableData>();
        table->metadata = *it->metadata;
        std::optional<tavo::FormatError> fault;
        if (!without_lock([&] {
                std::lock_guard<std::mutex> hold(*it->lock);
                unsigned long long rows = 0, bytes = 0;
                for (;;) {
                    auto next = it->slices->next();
                    if (!next) {
                        // Raised now, or by the next step (the slices repeat
                        // their fault) after those gathered.
                        if (table->slices.empty()) fault = std::move(next).error();
                        return;
                    }
                    if (!*next) return;
                    rows += (*next)->slice.rows;
                    bytes += (*next)->slice.decoded_bytes;
                    table->source = (*next)->source;
                    table->slices.push_back(std::move(*next));
                    const bool unbounded = it->batch_rows == 0 && it->batch_bytes == 0;
                    if (unbounded || (it->batch_rows != 0 && rows >= it->batch_rows) ||
                        (it->batch_bytes != 0 && bytes >= it->batch_bytes)) {
                        return;
                    }
                }
            })) {
            return nullptr;
        }
        if (fault) {
            raise_format_error(*fault);
            return nullptr;
        }
        if (table->slices.empty()) return nullptr;  // StopIteration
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
    PyObject_HEAD std::shared_ptr<const TavoBytes>* source;  // null once closed
    std::shared_ptr<const tavo::FileMetadata>* metadata;     // of the columns shown, under their names
    std::shared_ptr<const tavo::FileMetadata>* file;         // of the whole file
    Columns* view;                                           // the file's columns shown; null: all
};

PyTypeObject* g_file_type = nullptr;

void file_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FileObject*>(self);
    delete f->source;
    delete f->metadata;
    delete f->file;
    delete f->view;
    free_instance(self);
}

FileObject* file_of(PyObject* self) { return reinterpret_cast<FileObject*>(self); }

PyObject* new_file(std::shared_ptr<const TavoBytes> source, std::shared_ptr<const tavo::FileMetadata> metadata,
                   std::shared_ptr<const tavo::FileMetadata> file, Columns view) {
    auto* f = PyObject_New(FileObject, g_file_type);
    if (f == nullptr) return nullptr;
    f->source = nullptr;
    f->metadata = nullptr;
    f->file = nullptr;
    f->view = nullptr;
    Ref owner(reinterpret_cast<PyObject*>(f));
    f->metadata = new std::shared_ptr<const tavo::FileMetadata>(std::move(metadata));
    f->file = new std::shared_ptr<const tavo::FileMetadata>(std::move(file));
    f->view = new Columns(std::move(view));
    if (source) f->source = new std::shared_ptr<const TavoBytes>(std::move(source));
    return owner.release();
}

// The open file's source; nullptr with ValueError set once it is closed.
const std::shared_ptr<const TavoBytes>* open_source(PyObject* self) {
    auto* f = file_of(self);
    if (f->source == nullptr) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on closed TAVO file");
        return nullptr;
    }
    return f->source;
}

PyObject* file_info(PyObject* self, PyObject*) {
    return guarded([&] { return metadata_to_python(**file_of(self)->metadata); });
}

PyObject* file_size(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const auto* source = open_source(self);
        if (source == nullptr) return nullptr;
        return PyLong_FromSize_t((*source)->size());
    });
}

// A read of some of the columns shown, and the metadata of what it gives.
struct FileRead {
    ReadPlan plan;
    std::shared_ptr<const tavo::FileMetadata> metadata;
};

bool plan_read(PyObject* self, PyObject* columns_arg, Py_ssize_t threads, FileRead* out) {
    auto* f = file_of(self);
    Columns columns;
    if (!parse_columns(columns_arg, (*f->metadata)->columns.size(), &columns)) return false;
    if (!parse_threads(threads, &out->plan.threads)) return false;
    out->plan.columns = compose(*f->view, columns);
    out->metadata = columns
                        ? std::make_shared<const tavo::FileMetadata>(read_back::select_metadata(**f->metadata, columns))
                        : *f->metadata;
    return true;
}

// The open file's slices as planned, each decoded when it is reached; nullptr
// with ValueError (closed) or TavoFormatError set.
std::unique_ptr<FileSlices> open_slices(PyObject* self, ReadPlan plan) {
    const auto* source = open_source(self);
    if (source == nullptr) return nullptr;
    std::optional<tavo::ReadResult<std::unique_ptr<FileSlices>>> slices;
    std::shared_ptr<const TavoBytes> keep = *source;
    if (!without_lock([&] { slices.emplace(FileSlices::open(std::move(keep), std::move(plan))); })) return nullptr;
    if (!*slices) {
        raise_format_error(slices->error());
        return nullptr;
    }
    return std::move(**slices);
}

// Sets a plan's rows from offset and length (None: to the end).
bool plan_rows(unsigned long long offset, PyObject* length, ReadPlan* plan) {
    plan->first_row = offset;
    if (length == Py_None) return true;
    const unsigned long long n = PyLong_AsUnsignedLongLong(length);
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    plan->row_count = n;
    return true;
}

// iter_slices(columns=None, threads=1, offset=0, length=None, batch_rows=0,
// batch_bytes=0): with no batch bounds, one slice per step
PyObject* file_iter_slices(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"columns",    "threads",     "offset", "length",
                                         "batch_rows", "batch_bytes", nullptr};
        PyObject* columns = Py_None;
        Py_ssize_t threads = 1;
        unsigned long long offset = 0;
        PyObject* length = Py_None;
        unsigned long long batch_rows = 0, batch_bytes = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OnKOKK:iter_slices", const_cast<char**>(keywords), &columns,
                                         &threads, &offset, &length, &batch_rows, &batch_bytes)) {
            return nullptr;
        }
        FileRead read;
        if (!plan_read(self, columns, threads, &read)) return nullptr;
        if (!plan_rows(offset, length, &read.plan)) return nullptr;
        auto slices = open_slices(self, std::move(read.plan));
        if (slices == nullptr) return nullptr;
        auto* it = PyObject_New(SliceIteratorObject, g_slice_iterator_type);
        if (it == nullptr) return nullptr;
        it->slices = nullptr;
        it->metadata = nullptr;
        it->lock = nullptr;
        it->batch_rows = batch_rows;
        it->batch_bytes = batch_bytes;
        Ref owner(reinterpret_cast<PyObject*>(it));
        it->metadata = new std::shared_ptr<const tavo::FileMetadata>(std::move(read.metadata));
        it->lock = new std::mutex();
        it->slices = slices.release();
        return owner.release();
    });
}

// Decodes what a plan asks for without the interpreter lock into a new Table
// with `metadata`, or raises TavoFormatError or MemoryError.
PyObject* decode_to_table(std::shared_ptr<const TavoBytes> source, ReadPlan plan,
                          std::shared_ptr<const tavo::FileMetadata> metadata) {
    std::optional<tavo::ReadResult<std::shared_ptr<const TableData>>> table;
    if (!without_lock([&] { table.emplace(decode_table(source, std::move(plan))); })) return nullptr;
    if (!*table) {
        raise_format_error(table->error());
        return nullptr;
    }
    if (!metadata) return new_table(std::move(**table));
    auto named = std::make_shared<TableData>(TableData{(**table)->source, std::move(metadata), (**table)->slices});
    return new_table(std::move(named));
}

// read(columns=None, threads=1)
PyObject* file_read(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"columns", "threads", nullptr};
        PyObject* columns = Py_None;
        Py_ssize_t threads = 1;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|On:read", const_cast<char**>(keywords), &columns, &threads)) {
            return nullptr;
        }
        FileRead read;
        if (!plan_read(self, columns, threads, &read)) return nullptr;
        const auto* source = open_source(self);
        if (source == nullptr) return nullptr;
        return decode_to_table(*source, std::move(read.plan), std::move(read.metadata));
    });
}

// rows(offset, length=None, columns=None, threads=1): only the slices that hold
// those rows are decoded; those before them are passed over with every column
// skipped, those after them not read.
PyObject* file_rows(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"offset", "length", "columns", "threads", nullptr};
        unsigned long long offset = 0;
        PyObject* length = Py_None;
        PyObject* columns = Py_None;
        Py_ssize_t threads = 1;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "K|OOn:rows", const_cast<char**>(keywords), &offset, &length,
                                         &columns, &threads)) {
            return nullptr;
        }
        FileRead read;
        if (!plan_read(self, columns, threads, &read)) return nullptr;
        if (!plan_rows(offset, length, &read.plan)) return nullptr;
        const auto* source = open_source(self);
        if (source == nullptr) return nullptr;
        return decode_to_table(*source, std::move(read.plan), std::move(read.metadata));
    });
}

// summary(check=False, threads=1) -> (rows per slice, invalid cells per column,
// replaced cells per column or None, rows with error codes per column or None):
// the file walked slice by slice, its columns skipped (or, with check, all
// decoded), memory bounded by a few slices.
PyObject* file_summary(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"check", "threads", nullptr};
        int check = 0;
        Py_ssize_t threads = 1;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pn:summary", const_cast<char**>(keywords), &check, &threads)) {
            return nullptr;
        }
        auto* f = file_of(self);
        ReadPlan plan;
        if (!parse_threads(threads, &plan.threads)) return nullptr;
        if (check) {
            plan.columns = *f->view;
        } else {
            plan.columns = std::vector<std::uint32_t>{};
            plan.threads = 1;  // finding the slices is all there is to do
        }
        auto slices = open_slices(self, std::move(plan));
        if (slices == nullptr) return nullptr;
        const std::size_t n = (*f->file)->columns.size();
        std::vector<unsigned long> rows;
        std::vector<unsigned long long> invalid(n), replaced(n), coded(n);
        std::vector<bool> any_replaced(n), any_coded(n);
        std::optional<tavo::FormatError> fault;
        if (!without_lock([&] {
                for (;;) {
                    auto next = slices->next();
                    if (!next) {
                        fault = next.error();
                        return;
                    }
                    if (!*next) return;
                    const tavo::DecodedSlice& s = (*next)->slice;
                    rows.push_back(s.rows);
                    for (std::size_t j = 0; j < n && j < s.counts.size(); ++j) {
                        invalid[j] += s.counts[j].invalid;
                        replaced[j] += s.counts[j].replaced;
                        if (s.counts[j].has_replaced_value) any_replaced[j] = true;
                        if (s.counts[j].has_error_code) {
                            any_coded[j] = true;
                            coded[j] += s.rows;
                        }
                    }
                }
            })) {
            return nullptr;
        }
        if (fault) {
            raise_format_error(*fault);
            return nullptr;
        }
        const std::size_t shown = (*f->metadata)->columns.size();
        auto file_column = [&](std::size_t k) { return *f->view ? (**f->view)[k] : k; };
        Ref row_counts(PyTuple_New(static_cast<Py_ssize_t>(rows.size())));
        Ref invalid_list(PyList_New(static_cast<Py_ssize_t>(shown)));
        Ref replaced_list(PyList_New(static_cast<Py_ssize_t>(shown)));
        Ref coded_list(PyList_New(static_cast<Py_ssize_t>(shown)));
        if (!row_counts || !invalid_list || !replaced_list || !coded_list) return nullptr;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            PyObject* v = PyLong_FromUnsignedLong(rows[i]);
            if (v == nullptr) return nullptr;
            PyTuple_SET_ITEM(row_counts.get(), static_cast<Py_ssize_t>(i), v);
        }
        for (std::size_t k = 0; k < shown; ++k) {
            const std::size_t j = file_column(k);
            PyObject* a = PyLong_FromUnsignedLongLong(invalid[j]);
            if (a == nullptr) return nullptr;
            PyList_SET_ITEM(invalid_list.get(), static_cast<Py_ssize_t>(k), a);
            PyObject* b = any_replaced[j] ? PyLong_FromUnsignedLongLong(replaced[j]) : Py_NewRef(Py_None);
            if (b == nullptr) return nullptr;
            PyList_SET_ITEM(replaced_list.get(), static_cast<Py_ssize_t>(k), b);
            PyObject* c = any_coded[j] ? PyLong_FromUnsignedLongLong(coded[j]) : Py_NewRef(Py_None);
            if (c == nullptr) return nullptr;
            PyList_SET_ITEM(coded_list.get(), static_cast<Py_ssize_t>(k), c);
        }
        return PyTuple_Pack(4, row_counts.get(), invalid_list.get(), replaced_list.get(), coded_list.get());
    });
}

// view(columns=None, names=None) -> File: the same file showing these of its
// columns (positions among those shown now), under these names.
PyObject* file_view(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"columns", "names", nullptr};
        PyObject* columns_arg = Py_None;
        PyObject* names = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:view", const_cast<char**>(keywords), &columns_arg,
                                         &names)) {
            return nullptr;
        }
        auto* f = file_of(self);
        Columns columns;
        if (!parse_columns(columns_arg, (*f->metadata)->columns.size(), &columns)) return nullptr;
        std::shared_ptr<const tavo::FileMetadata> metadata =
            columns ? std::make_shared<const tavo::FileMetadata>(read_back::select_metadata(**f->metadata, columns))
                    : *f->metadata;
        if (names != Py_None && !renamed_metadata(*metadata, names, &metadata)) return nullptr;
        std::shared_ptr<const TavoBytes> source = f->source ? *f->source : nullptr;
        return new_file(std::move(source), std::move(metadata), *f->file, compose(*f->view, columns));
    });
}

PyObject* file_close(PyObject* self, PyObject*) {
    auto* f = file_of(self);
    delete f->source;  // tables and arrays made from the file keep the mapping
    f->source = nullptr;
    Py_RETURN_NONE;
}

PyObject* file_closed(PyObject* self, void*) { return PyBool_FromLong(file_of(self)->source == nullptr); }

PyObject* file_arrow_schema(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!check_exportable(**file_of(self)->metadata)) return nullptr;
        return schema_capsule(**file_of(self)->metadata);
    });
}

// __arrow_c_stream__(requested_schema=None, threads=1): the columns a requested
// schema names, in its order, and only those decoded.
PyObject* file_arrow_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"requested_schema", "threads", nullptr};
        PyObject* requested = Py_None;
        Py_ssize_t threads = 1;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|On:__arrow_c_stream__", const_cast<char**>(keywords),
                                         &requested, &threads)) {
            return nullptr;
        }
        auto* f = file_of(self);
        Columns columns;
        if (!requested_columns(requested, **f->metadata, &columns)) return nullptr;
        Ref positions;
        if (columns) {
            positions = Ref(PyList_New(static_cast<Py_ssize_t>(columns->size())));
            if (!positions) return nullptr;
            for (std::size_t k = 0; k < columns->size(); ++k) {
                PyObject* v = PyLong_FromUnsignedLong((*columns)[k]);
                if (v == nullptr) return nullptr;
                PyList_SET_ITEM(positions.get(), static_cast<Py_ssize_t>(k), v);
            }
        }
        FileRead read;
        if (!plan_read(self, columns ? positions.get() : Py_None, threads, &read)) return nullptr;
        if (!check_exportable(*read.metadata)) return nullptr;
        auto slices = open_slices(self, std::move(read.plan));
        if (slices == nullptr) return nullptr;
        return stream_capsule(std::move(read.metadata), std::make_unique<LockFreeSlices>(std::move(slices)));
    });
}

template <class F>
PyCFunction with_keywords(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef file_methods[] = {
    {"info", file_info, METH_NOARGS, "(version, entries, declarations, columns) of the table metadata."},
    {"size", file_size, METH_NOARGS, "The file's size in bytes."},
    {"iter_slices", with_keywords(file_iter_slices), METH_VARARGS | METH_KEYWORDS,
     "iter_slices(columns=None, threads=1, offset=0, length=None, batch_rows=0, batch_bytes=0): Tables of a "
     "slice (or of slices up to those bounds), decoded as reached."},
    {"read", with_keywords(file_read), METH_VARARGS | METH_KEYWORDS,
     "read(columns=None, threads=1): the whole file as one Table."},
    {"rows", with_keywords(file_rows), METH_VARARGS | METH_KEYWORDS,
     "rows(offset, length=None, columns=None, threads=1): those rows, as one Table."},
    {"summary", with_keywords(file_summary), METH_VARARGS | METH_KEYWORDS,
     "summary(check=False, threads=1): (rows per slice, invalid, replaced, error-coded rows per column)."},
    {"view", with_keywords(file_view), METH_VARARGS | METH_KEYWORDS,
     "view(columns=None, names=None): the file showing these columns, under these names."},
    {"close", file_close, METH_NOARGS, "Drops the file's mapping (tables made from it keep what they need)."},
    {"__arrow_c_schema__", file_arrow_schema, METH_NOARGS, "The table's schema as an Arrow schema capsule."},
    {"__arrow_c_stream__", with_keywords(file_arrow_stream), METH_VARARGS | METH_KEYWORDS,
     "The file as an Arrow stream capsule: one record batch per slice."},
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

// read(data, columns=None, threads=1)
PyObject* reader_read(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"data", "columns", "threads", nullptr};
        PyObject* arg = nullptr;
        PyObject* columns_arg = Py_None;
        Py_ssize_t threads = 1;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|On:read", const_cast<char**>(keywords), &arg, &columns_arg,
                                         &threads)) {
            return nullptr;
        }
        if (!PyBytes_Check(arg)) {
            PyErr_Format(PyExc_TypeError, "read() expects bytes, not %.200s", Py_TYPE(arg)->tp_name);
            return nullptr;
        }
        std::shared_ptr<const TavoBytes> source = std::make_shared<PyBytesSource>(arg);
        ReadPlan plan;
        if (!parse_threads(threads, &plan.threads)) return nullptr;
        if (columns_arg != Py_None) {
            auto metadata = decode_metadata(*source);
            if (!metadata) {
                raise_format_error(metadata.error());
                return nullptr;
            }
            if (!parse_columns(columns_arg, (*metadata)->columns.size(), &plan.columns)) return nullptr;
        }
        return decode_to_table(std::move(source), std::move(plan), nullptr);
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
        return new_file(std::move(source), *metadata, *metadata, std::nullopt);
    });
}

PyMethodDef module_methods[] = {
    {"read", with_keywords(reader_read), METH_VARARGS | METH_KEYWORDS,
     "read(data: bytes, columns=None, threads=1) -> Table: decode a whole TAVO file."},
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

PyTypeObject* make_type(PyTypeObject*& cell, PyType_Spec* layout) {
    if (cell == nullptr) cell = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(layout));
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
