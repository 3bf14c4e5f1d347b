#pragma once
// Decoded values as Python objects, for the reader's Python API (the Arrow
// interface hands the same data over without any Python object per value).

#include "src/python/reader_support.hpp"
#include "src/read_back/table_data.hpp"
#include "tavo/object.hpp"

namespace tavo::python {

using read_back::TableData;

// A metadata value: bool, int, float, str or bytes.
PyObject* object_to_python(const tavo::Object& value);
// Element i of a decoded array.
PyObject* element_to_python(const tavo::DecodedArray& array, std::size_t i);
// Every element of a decoded array, as a list.
PyObject* array_to_list(const tavo::DecodedArray& array);

// Column j of a table, all slices concatenated:
//  values: raw little-endian bytes for the numeric kinds, bytes of 00/01 for
//          Bool, a list of str (String) or bytes (Binary, Opaque128);
//  valid:  bytes of 01 (valid) / 00 (invalid), one per row;
//  pylist: rows [start, stop) as objects, None for invalid cells;
//  replaced / error_codes: None when no slice carries the property;
//  slice_properties: per slice, a tuple of (name, type id, encoding id, list).
PyObject* column_values(const TableData& table, std::size_t j);
PyObject* column_valid(const TableData& table, std::size_t j);
PyObject* column_pylist(const TableData& table, std::size_t j, std::size_t start, std::size_t stop);
PyObject* column_replaced(const TableData& table, std::size_t j);
PyObject* column_error_codes(const TableData& table, std::size_t j);
PyObject* column_slice_properties(const TableData& table, std::size_t j);

// (version, entries, declarations, columns) of a file's metadata, with
// entries as (name, type id, value, default), declarations as
// (name, type id, default) and columns as (name, type id, ((name, value), ...)),
// the last holding the property values the column itself carries.
PyObject* metadata_to_python(const tavo::FileMetadata& metadata);

}  // namespace tavo::python
