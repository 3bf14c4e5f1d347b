// Decoded TAVO values as Python objects, for _reader's Python API.
#include "src/python/reader_values.hpp"

#include <cstring>

#include "tavo/reader/byte_cursor.hpp"

namespace tavo::python {

namespace {

using tavo::DecodedArray;
using tavo::ObjectKind;
using tavo::ValueType;

// Copies the n bytes into a new bytes object, so the result does not depend on the decoded buffer
// staying alive afterwards.
PyObject* bytes_of(const void* data, std::size_t n) {
    return PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(n));
}

// Reads through memcpy because p is a plain byte pointer that may not be aligned for T, and a cast
// pointer would break the aliasing rules as well. The bytes are taken in host order, without
// swapping.
template <class T>
T load(const std::uint8_t* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Bits are packed lowest first: i = 10 reads bit 2 of byte 1. There is no bounds check, so the
// caller must keep i within the bitmap.
bool bit(const std::uint8_t* bits, std::size_t i) noexcept { return (bits[i / 8] >> (i % 8)) & 1; }

// A list of n items made by make(i); nullptr with an exception on failure.
template <class F>
PyObject* list_of(std::size_t n, F&& make) {
    // The n slots start out as null. Holding the list in a Ref means that a failure at item i
    // frees the list together with the i items already stored.
    Ref list(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item = make(i);
        if (item == nullptr) return nullptr;
        // PyList_SET_ITEM takes over the reference, so item must be a new reference and is not
        // dropped here.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace

// Returns a new reference, or nullptr with an exception set. It never returns None, which lets
// metadata_to_python use None for an absent default.
PyObject* object_to_python(const tavo::Object& value) {
    switch (value.kind()) {
        case ObjectKind::Bool: return PyBool_FromLong(value.get<ObjectKind::Bool>());
        case ObjectKind::Int: return PyLong_FromLong(value.get<ObjectKind::Int>());
        case ObjectKind::Long: return PyLong_FromLongLong(value.get<ObjectKind::Long>());
        case ObjectKind::Float: return PyFloat_FromDouble(value.get<ObjectKind::Float>());
        case ObjectKind::Double: return PyFloat_FromDouble(value.get<ObjectKind::Double>());
        case ObjectKind::Opaque64A: return PyLong_FromUnsignedLongLong(value.get<ObjectKind::Opaque64A>());
        case ObjectKind::Opaque64B: return PyLong_FromUnsignedLongLong(value.get<ObjectKind::Opaque64B>());
        case ObjectKind::Opaque64C: return PyLong_FromUnsignedLongLong(value.get<ObjectKind::Opaque64C>());
        case ObjectKind::Opaque64D: return PyLong_FromUnsignedLongLong(value.get<ObjectKind::Opaque64D>());
        case ObjectKind::String: {
            // The size is passed along, so embedded zero bytes are kept. Strict decoding turns
            // malformed UTF-8 into a UnicodeDecodeError instead of replacement characters.
            const std::string& s = value.get<ObjectKind::String>();
            return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
        }
        case ObjectKind::Binary: {
            const auto& b = value.get<ObjectKind::Binary>();
            return bytes_of(b.data(), b.size());
        }
        case ObjectKind::Opaque128: {
            const auto& b = value.get<ObjectKind::Opaque128>();
            return bytes_of(b.data(), b.size());
        }
        default: break;  // the reader makes scalars only
    }
    PyErr_SetString(PyExc_SystemError, "pytavo._reader: unexpected array value in metadata");
    return nullptr;
}

// Needs i < a.count, which is not checked here. It also knows nothing of validity: for an invalid
// cell it converts whatever is stored, so callers that want None must test the bitmap first, as
// column_pylist does.
PyObject* element_to_python(const DecodedArray& a, std::size_t i) {
    const std::uint8_t* p = a.values;
    switch (a.type) {
        case ValueType::Bool: return PyBool_FromLong(bit(p, i));
        case ValueType::Int: return PyLong_FromLong(load<std::int32_t>(p + 4 * i));
        case ValueType::Long: return PyLong_FromLongLong(load<std::int64_t>(p + 8 * i));
        case ValueType::Float: return PyFloat_FromDouble(load<float>(p + 4 * i));
        case ValueType::Double: return PyFloat_FromDouble(load<double>(p + 8 * i));
        case ValueType::Opaque64A:
        case ValueType::Opaque64B:
        case ValueType::Opaque64C:
        case ValueType::Opaque64D: return PyLong_FromUnsignedLongLong(load<std::uint64_t>(p + 8 * i));
        case ValueType::Opaque128: return bytes_of(p + 16 * i, 16);
        case ValueType::String:
        case ValueType::Binary: {
            // Item i spans off[i] up to off[i + 1], so count items need count + 1 offsets. With
            // offsets 0, 3, 3, 7, item 1 is empty and item 2 is the 4 bytes starting at 3. The
            // offsets are relative to a.owned, not to a.values.
            const std::int32_t* off = a.item_offsets();
            const char* s = reinterpret_cast<const char*>(a.owned.data()) + off[i];
            const auto n = static_cast<Py_ssize_t>(off[i + 1] - off[i]);
            if (a.type == ValueType::Binary) return PyBytes_FromStringAndSize(s, n);
            return PyUnicode_DecodeUTF8(s, n, "strict");  // checked when the slice was read
        }
    }
    // Reached only when a.type matches none of the cases. The switch has no default, so a compiler
    // can warn when a new ValueType is not handled.
    PyErr_SetString(PyExc_SystemError, "pytavo._reader: unknown value type");
    return nullptr;
}

PyObject* array_to_list(const DecodedArray& a) {
    return list_of(a.count, [&](std::size_t i) { return element_to_python(a, i); });
}

// Fixed-width columns become one contiguous buffer, while String, Binary and Opaque128 become a
// list of objects. Cells marked invalid are not masked in either form, so a consumer has to read
// the result together with column_valid.
PyObject* column_values(const TableData& table, std::size_t j) {
    const ValueType type = table.metadata->columns[j].data_type;
    std::size_t rows = 0;
    for (const auto& s : table.slices) rows += s->slice.rows;
    const std::size_t width = tavo::element_width(type);
    if (type == ValueType::Bool || (width != 0 && type != ValueType::Opaque128)) {
        // Bool is widened from one bit to one byte per row. Packed bits of separate slices could
        // not simply be joined, since a slice need not end on a byte boundary.
        const std::size_t out_width = type == ValueType::Bool ? 1 : width;
        // A null source gives a bytes object with uninitialised contents, which may be written to
        // until it is handed out. Its size comes from slice.rows but it is filled by a.count, so
        // the two must agree in every slice. Slices of 3 and 2 rows of a 4-byte type make 20
        // bytes.
        Ref out(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(rows * out_width)));
        if (!out) return nullptr;
        auto* dst = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.get()));
        for (const auto& s : table.slices) {
            const DecodedArray& a = s->slice.columns[j].values;
            if (type == ValueType::Bool) {
                for (std::size_t i = 0; i < a.count; ++i) *dst++ = bit(a.values, i);
            } else {
                // The count is widened to size_t before multiplying, so the byte length is not
                // computed in a narrower type.
                std::memcpy(dst, a.values, std::size_t{a.count} * width);
                dst += std::size_t{a.count} * width;
            }
        }
        return out.release();
    }
    Ref list(PyList_New(static_cast<Py_ssize_t>(rows)));
    if (!list) return nullptr;
    // row runs on across slices while i restarts in each one, so every value lands at its position
    // in the whole table.
    std::size_t row = 0;
    for (const auto& s : table.slices) {
        const DecodedArray& a = s->slice.columns[j].values;
        for (std::size_t i = 0; i < a.count; ++i, ++row) {
            PyObject* item = element_to_python(a, i);
            if (item == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(row), item);
        }
    }
    return list.release();
}

// Expands the per-slice bitmaps to one byte per row, in the same row order as column_values.
PyObject* column_valid(const TableData& table, std::size_t j) {
    std::size_t rows = 0;
    for (const auto& s : table.slices) rows += s->slice.rows;
    Ref out(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(rows)));
    if (!out) return nullptr;
    auto* dst = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.get()));
    for (const auto& s : table.slices) {
        const tavo::DecodedColumnSlice& col = s->slice.columns[j];
        const std::size_t n = s->slice.rows;
        // An empty bitmap means that every row of the slice is valid, so it must not be read as
        // bits.
        if (col.validity.empty()) {
            std::memset(dst, 1, n);
        } else {
            for (std::size_t i = 0; i < n; ++i) dst[i] = bit(col.validity.data(), i);
        }
        dst += n;
    }
    return out.release();
}

// Walks the slices with base as the table row at which the current slice begins, and converts only
// the overlap with [start, stop). A stop beyond the last row is clipped, and start >= stop gives
// an empty list.
PyObject* column_pylist(const TableData& table, std::size_t j, std::size_t start, std::size_t stop) {
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    std::size_t base = 0;
    for (const auto& s : table.slices) {
        const std::size_t n = s->slice.rows;
        // Besides ending the walk early, this keeps stop - base below from wrapping around, as
        // both are unsigned.
        if (base >= stop) break;
        if (base + n > start) {
            const tavo::DecodedColumnSlice& col = s->slice.columns[j];
            // For slices of 3, 5 and 4 rows with start 4 and stop 9, the first slice is skipped,
            // the second gives its rows 1 to 4 and the third its row 0, five items in all.
            const std::size_t from = start > base ? start - base : 0;
            const std::size_t to = stop - base < n ? stop - base : n;
            for (std::size_t i = from; i < to; ++i) {
                Ref item;
                if (!col.validity.empty() && !bit(col.validity.data(), i)) {
                    item = Ref(Py_NewRef(Py_None));
                } else {
                    item = Ref(element_to_python(col.values, i));
                    if (!item) return nullptr;
                }
                // PyList_Append takes a reference of its own, unlike PyList_SET_ITEM, so item
                // stays in a Ref that drops ours. This is also why None needs a new reference
                // above.
                if (PyList_Append(list.get(), item.get()) != 0) return nullptr;
            }
        }
        base += n;
    }
    return list.release();
}

// The table's rows when some slice of column j has the optional property
// `member`; nothing when none has it.
std::optional<std::size_t> rows_if_any(const TableData& table, std::size_t j,
                                       std::optional<tavo::DecodedArray> tavo::DecodedColumnSlice::*member) {
    // The loop does not stop at the first slice that has the property, because the row total needs
    // every slice.
    bool any = false;
    std::size_t rows = 0;
    for (const auto& s : table.slices) {
        any |= (s->slice.columns[j].*member).has_value();
        rows += s->slice.rows;
    }
    if (!any) return std::nullopt;
    return rows;
}

PyObject* column_replaced(const TableData& table, std::size_t j) {
    const auto counted = rows_if_any(table, j, &tavo::DecodedColumnSlice::has_replaced_value);
    if (!counted) Py_RETURN_NONE;
    const std::size_t rows = *counted;
    Ref out(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(rows)));
    if (!out) return nullptr;
    auto* dst = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.get()));
    for (const auto& s : table.slices) {
        const auto& flags = s->slice.columns[j].has_replaced_value;
        // A slice without the property contributes zeros, so the result still holds one byte per
        // table row as long as any slice carries it.
        for (std::size_t i = 0; i < s->slice.rows; ++i) *dst++ = flags ? bit(flags->values, i) : 0;
    }
    return out.release();
}

PyObject* column_error_codes(const TableData& table, std::size_t j) {
    const auto counted = rows_if_any(table, j, &tavo::DecodedColumnSlice::error_code);
    if (!counted) Py_RETURN_NONE;
    const std::size_t rows = *counted;
    Ref list(PyList_New(static_cast<Py_ssize_t>(rows)));
    if (!list) return nullptr;
    std::size_t row = 0;
    for (const auto& s : table.slices) {
        const auto& codes = s->slice.columns[j].error_code;
        for (std::size_t i = 0; i < s->slice.rows; ++i, ++row) {
            // Rows of a slice without the property become None. That needs a new reference, since
            // the list takes one over for each slot. The column's validity plays no part here.
            PyObject* item = codes ? element_to_python(*codes, i) : Py_NewRef(Py_None);
            if (item == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(row), item);
        }
    }
    return list.release();
}

// Slices are kept apart rather than concatenated, because each may carry a different set of
// properties. A slice with none gives an empty tuple, so index k always matches slice k.
PyObject* column_slice_properties(const TableData& table, std::size_t j) {
    Ref out(PyTuple_New(static_cast<Py_ssize_t>(table.slices.size())));
    if (!out) return nullptr;
    for (std::size_t k = 0; k < table.slices.size(); ++k) {
        const auto& props = table.slices[k]->slice.columns[j].other_properties;
        Ref entries(PyTuple_New(static_cast<Py_ssize_t>(props.size())));
        if (!entries) return nullptr;
        for (std::size_t p = 0; p < props.size(); ++p) {
            Ref values(array_to_list(props[p].value));
            if (!values) return nullptr;
            // The O format adds a reference to the list, so values can drop its own at the end of
            // the iteration. The finished entry then passes into the tuple without a further
            // decref.
            PyObject* entry = Py_BuildValue("(s#iiO)", props[p].name.data(), static_cast<Py_ssize_t>(props[p].name.size()),
                                            static_cast<int>(props[p].value.type),
                                            static_cast<int>(props[p].value.encoding), values.get());
            if (entry == nullptr) return nullptr;
            PyTuple_SET_ITEM(entries.get(), static_cast<Py_ssize_t>(p), entry);
        }
        // release() hands the inner tuple to the outer one. Using get() here would leave two
        // owners for one reference.
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k), entries.release());
    }
    return out.release();
}

namespace {

// Maps an absent value to None and returns a new reference in both cases, so callers can treat
// nullptr purely as failure.
PyObject* optional_object(const std::optional<tavo::Object>& value) {
    if (!value) Py_RETURN_NONE;
    return object_to_python(*value);
}

PyObject* text(const std::string& s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
}

}  // namespace

// Builds three lists in turn and stops at the first failure, with the Refs dropping whatever was
// already built. Each lambda follows the contract of list_of: a new reference, or nullptr with an
// exception set.
PyObject* metadata_to_python(const tavo::FileMetadata& m) {
    Ref entries(list_of(m.entries.size(), [&](std::size_t i) -> PyObject* {
        const tavo::Metadata& e = m.entries[i];
        Ref name(text(e.name)), value(object_to_python(e.value)), def(optional_object(e.default_value));
        if (!name || !value || !def) return nullptr;
        return Py_BuildValue("(OiOO)", name.get(), static_cast<int>(e.value.value_type()), value.get(), def.get());
    }));
    if (!entries) return nullptr;
    Ref declarations(list_of(m.declarations.size(), [&](std::size_t i) -> PyObject* {
        const tavo::PropertyDeclaration& d = m.declarations[i];
        Ref name(text(d.name)), def(optional_object(d.default_value));
        if (!name || !def) return nullptr;
        return Py_BuildValue("(OiO)", name.get(), static_cast<int>(d.value_type), def.get());
    }));
    if (!declarations) return nullptr;
    Ref columns(list_of(m.columns.size(), [&](std::size_t i) -> PyObject* {
        const tavo::ColumnMetadata& c = m.columns[i];
        // The inner list holds the column's own (name, value) pairs. A failure in it comes back as
        // a null own, which ends the outer list too.
        Ref own(list_of(c.metadata.size(), [&](std::size_t k) -> PyObject* {
            Ref name(text(c.metadata[k].name)), value(object_to_python(c.metadata[k].value));
            if (!name || !value) return nullptr;
            return PyTuple_Pack(2, name.get(), value.get());
        }));
        Ref name(text(c.name));
        if (!own || !name) return nullptr;
        return Py_BuildValue("(OiO)", name.get(), static_cast<int>(c.data_type), own.get());
    }));
    if (!columns) return nullptr;
    // The inner parentheses make the version a (major, minor) tuple of its own. The O items gain
    // references, so the three Refs still release theirs on return.
    return Py_BuildValue("((ii)OOO)", static_cast<int>(m.major), static_cast<int>(m.minor), entries.get(),
                         declarations.get(), columns.get());
}

}  // namespace tavo::python
