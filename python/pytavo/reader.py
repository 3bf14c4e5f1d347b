"""Read TAVO files back: into Python objects, or straight into Arrow consumers.

``read_tavo(data)`` decodes a complete TAVO file held in memory and returns a
:class:`TavoTable`: the table-level metadata, one :class:`Column` per column
with its name, value type and declared column properties, and the values of
every table slice, with invalid cells kept apart in a mask.  ``open_tavo(path)``
maps a file and decodes its slices only as they are reached, so a file larger
than memory can be read slice by slice.

Decoding is native (the extension module ``pytavo._reader``, over the format
library's strict decoder); this module gives it its Python face.  Tables and
opened files implement the Arrow PyCapsule interface (``__arrow_c_stream__``,
``__arrow_c_schema__``), one record batch per slice, so ``pyarrow.table(t)``,
``polars.DataFrame(t)`` or ``duckdb.sql("FROM t")`` take them directly; Python
objects for the values are made only when asked for (``values``,
``to_pylist()``, ``head()``).  Any malformed or truncated input raises
:class:`TavoFormatError` (a :class:`ValueError`) naming the byte offset and the
problem.
"""

from __future__ import annotations

import array
import enum
import os
import sys
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, cast, overload

__all__ = [
    "ArrayEncoding",
    "BoolValues",
    "Column",
    "Metadata",
    "Property",
    "PropertyDeclaration",
    "TavoFile",
    "TavoFormatError",
    "TavoTable",
    "ValueType",
    "open_tavo",
    "read_tavo",
]


class ValueType(enum.IntEnum):
    """The one-byte value type ids of the TAVO format (there is no 0x0B)."""

    Bool = 0x01
    Int = 0x02
    Long = 0x03
    Float = 0x04
    Double = 0x05
    Opaque64A = 0x06
    Opaque64B = 0x07
    Opaque64C = 0x08
    Opaque64D = 0x09
    String = 0x0A
    Binary = 0x0C
    Opaque128 = 0x0D


class ArrayEncoding(enum.IntEnum):
    """The encoding byte in front of every value array."""

    Plain = 1
    RunLength = 2
    BitArray = 3


class TavoFormatError(ValueError):
    """A TAVO file is malformed or truncated.

    ``offset`` is the byte offset in the file at which the problem was found
    and ``reason`` says what was wrong there.
    """

    def __init__(self, offset: int, reason: str) -> None:
        super().__init__(f"invalid TAVO file at byte {offset}: {reason}")
        self.offset = offset
        self.reason = reason

    def __reduce__(self) -> tuple[Any, ...]:
        # Keeps the error picklable, e.g. when it crosses a process pool.
        return (type(self), (self.offset, self.reason))


_VALUE_TYPES = {t.value: t for t in ValueType}


def _typecode(kind: str, size: int) -> str:
    for code in kind:
        if array.array(code).itemsize == size:
            return code
    raise ImportError(f"no array typecode among {kind!r} has {size} bytes")  # pragma: no cover


# array typecodes for the numeric kinds.  The 64-bit opaque kinds are kept
# unsigned: they are bit patterns, not quantities.
_TYPECODE = {
    ValueType.Int: _typecode("ilh", 4),
    ValueType.Long: _typecode("qlL", 8),
    ValueType.Float: "f",
    ValueType.Double: "d",
    ValueType.Opaque64A: _typecode("QL", 8),
    ValueType.Opaque64B: _typecode("QL", 8),
    ValueType.Opaque64C: _typecode("QL", 8),
    ValueType.Opaque64D: _typecode("QL", 8),
}
_BIG_ENDIAN_HOST = sys.byteorder == "big"


# --------------------------------------------------------------------------
# Public result types


class BoolValues(Sequence[bool]):
    """The values of a ``Bool`` column: a read-only sequence of ``bool``.

    The values are kept as one byte per row (00 or 01) rather than as a list
    of Python objects; the object supports the buffer protocol, so
    ``numpy.frombuffer(values, dtype=bool)`` works without copying.
    """

    __slots__ = ("_data",)

    def __init__(self, data: bytes = b"") -> None:
        self._data = bytes(data)

    def __len__(self) -> int:
        return len(self._data)

    @overload
    def __getitem__(self, index: int) -> bool: ...
    @overload
    def __getitem__(self, index: slice) -> BoolValues: ...
    def __getitem__(self, index: int | slice) -> bool | BoolValues:
        if isinstance(index, slice):
            return BoolValues(self._data[index])
        return self._data[index] == 1

    def __iter__(self) -> Iterator[bool]:
        return map(bool, self._data)

    def __buffer__(self, flags: int) -> memoryview:
        return memoryview(self._data)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, BoolValues):
            return self._data == other._data
        if isinstance(other, (list, tuple)):
            return list(self) == list(other)
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def count(self, value: Any) -> int:
        if value is True or value == 1:
            return self._data.count(1)
        if value is False or value == 0:
            return self._data.count(0)
        return 0

    def tobytes(self) -> bytes:
        """The values as bytes, 00 for false and 01 for true."""
        return self._data

    def __repr__(self) -> str:
        shown = ", ".join(str(v) for v in self[:8])
        more = ", ..." if len(self) > 8 else ""
        return f"BoolValues([{shown}{more}])"


@dataclass(frozen=True, slots=True)
class Metadata:
    """One table-level metadata entry.

    A table-level entry always carries its value; ``default`` is ``None``
    when it has no default value.
    """

    name: str
    value_type: ValueType
    value: Any
    default: Any = None


@dataclass(frozen=True, slots=True)
class PropertyDeclaration:
    """A column metadata property declared in the table metadata."""

    name: str
    value_type: ValueType
    default: Any = None


@dataclass(frozen=True, slots=True)
class Property:
    """A further named value array attached to one column slice."""

    name: str
    value_type: ValueType
    encoding: ArrayEncoding
    values: list[Any]



_UNSET: Any = object()


class Column:
    """One column of a table, with the values of all its slices.

    * ``values``: one element per row.  ``array.array`` for ``Int`` ("i"),
      ``Long`` ("q"), ``Float`` ("f"), ``Double`` ("d") and the four 64-bit
      opaque kinds (unsigned, "Q"); :class:`BoolValues` for ``Bool``; a list
      of ``str`` for ``String`` and of ``bytes`` for ``Binary`` and
      ``Opaque128`` (16 bytes each).  An invalid cell holds the placeholder
      that the file stores for it (0, 0.0, false or the empty text).
    * ``valid``: one byte per row, 01 for a valid cell and 00 for a cell
      flagged in the slice's "IsInvalid" property.
    * ``replaced``: one byte per row from "HasReplacedValue" (01 where set;
      rows of slices without the property are 00), or ``None`` when no
      slice carries it.
    * ``error_codes``: the "ErrorCode" values, one per row (``None`` for
      rows of slices without the property), or ``None`` when no slice
      carries it.
    * ``slice_properties``: per table slice, the further named properties of
      this column's slice, in file order.
    * ``properties``: every declared column metadata property with this
      column's value (or the declaration's default, or ``None``), including
      "Name" (``str``) and "DataType" (one ``bytes`` byte).
    * ``own_properties``: only the values the column itself carries, without
      declaration defaults; a property missing here is not set by the column.

    Values are made into Python objects when first asked for, and kept.
    """

    __slots__ = ("name", "value_type", "properties", "own_properties", "_native", "_index", "_rows",
                 "_values", "_valid", "_replaced", "_error_codes", "_slice_properties")

    # Filled in when first asked for (_UNSET until then).
    _values: Sequence[Any]
    _valid: bytes
    _replaced: bytes | None
    _error_codes: list[Any] | None
    _slice_properties: tuple[tuple[Property, ...], ...]

    def __init__(self, native: _reader.Table, index: int, rows: int, name: str, value_type: ValueType,
                 properties: dict[str, Any], own_properties: dict[str, Any]) -> None:
        self.name = name
        self.value_type = value_type
        self.properties = properties
        self.own_properties = own_properties
        self._native = native
        self._index = index
        self._rows = rows
        self._values = self._valid = self._replaced = self._error_codes = self._slice_properties = _UNSET

    @property
    def values(self) -> Sequence[Any]:
        if self._values is _UNSET:
            raw = self._native.values(self._index)
            vt = self.value_type
            if vt in _TYPECODE:
                values: Any = array.array(_TYPECODE[vt])
                values.frombytes(raw)
                if _BIG_ENDIAN_HOST:  # pragma: no cover
                    values.byteswap()
            elif vt is ValueType.Bool:
                values = BoolValues(cast(bytes, raw))  # bytes for every fixed-width kind
            else:
                values = raw
            self._values = values
        return self._values

    @property
    def valid(self) -> bytes:
        if self._valid is _UNSET:
            self._valid = self._native.valid(self._index)
        return self._valid

    @property
    def invalid_count(self) -> int:
        return self._native.invalid_count(self._index)

    @property
    def replaced(self) -> bytes | None:
        if self._replaced is _UNSET:
            self._replaced = self._native.replaced(self._index)
        return self._replaced

    @property
    def error_codes(self) -> list[Any] | None:
        if self._error_codes is _UNSET:
            self._error_codes = self._native.error_codes(self._index)
        return self._error_codes

    @property
    def slice_properties(self) -> tuple[tuple[Property, ...], ...]:
        if self._slice_properties is _UNSET:
            self._slice_properties = tuple(
                tuple(Property(name, _VALUE_TYPES[vt], ArrayEncoding(enc), values) for name, vt, enc, values in props)
                for props in self._native.slice_properties(self._index))
        return self._slice_properties

    def __len__(self) -> int:
        return self._rows

    def is_valid(self, row: int) -> bool:
        return self.valid[row] == 1

    def to_pylist(self, start: int = 0, stop: int | None = None) -> list[Any]:
        """The values as a list, with ``None`` in place of invalid cells
        (rows ``start`` to ``stop``, by default all of them)."""
        return self._native.pylist(self._index, start, self._rows if stop is None else stop)

    def to_numpy(self, masked: bool = True) -> Any:
        """The values as a NumPy array (requires numpy).

        Numeric and ``Bool`` columns give a read-only array that shares
        memory with ``values``; the other kinds give an array of objects.
        With ``masked`` (the default) the result is a ``numpy.ma``
        masked array whose mask marks the invalid cells.
        """
        import numpy as np

        vt = self.value_type
        if vt in _TYPECODE:
            numbers: array.array[Any] = self.values  # type: ignore[assignment]
            out = np.frombuffer(numbers, dtype=np.dtype(numbers.typecode))
            out.flags.writeable = False
        elif vt is ValueType.Bool:
            out = np.frombuffer(self.values, dtype=np.bool_)  # type: ignore[call-overload]
        else:
            out = np.empty(len(self.values), dtype=object)
            out[:] = self.values
        if not masked:
            return out
        mask = np.frombuffer(self.valid, dtype=np.uint8) == 0
        return np.ma.MaskedArray(out, mask=mask)

    def to_arrow(self) -> Any:
        """The values as a ``pyarrow.Array`` with invalid cells as nulls
        (requires pyarrow)."""
        import pyarrow as pa

        return pa.table(self._native).column(self._index).combine_chunks()

    def __repr__(self) -> str:
        return (
            f"Column(name={self.name!r}, value_type=ValueType.{self.value_type.name}, "
            f"rows={self._rows}, invalid={self.invalid_count})"
        )


def _read_info(native: _reader.Table | _reader.File) -> tuple[
        tuple[int, int], tuple[Metadata, ...], tuple[PropertyDeclaration, ...],
        list[tuple[str, ValueType, dict[str, Any], dict[str, Any]]]]:
    """The metadata of a native table or file: version, table-level entries,
    declarations, and per column (name, type, properties, own properties)."""
    version, entries, decls, cols = native.info()
    metadata = tuple(Metadata(name, _VALUE_TYPES[vt], value, default) for name, vt, value, default in entries)
    declarations = tuple(PropertyDeclaration(name, _VALUE_TYPES[vt], default) for name, vt, default in decls)
    columns = []
    for name, vt, own in cols:
        own_properties = dict(own)
        properties = {d.name: own_properties.get(d.name, d.default) for d in declarations}
        columns.append((name, _VALUE_TYPES[vt], properties, own_properties))
    return version, metadata, declarations, columns


#: The most threads a read takes.
MAX_THREADS = 1024

#: Columns asked for: positions, names (the first column of that name), or
#: ``None`` for all of them.
ColumnsArg = Sequence[int | str] | None


def _threads(threads: int | None) -> int:
    """The threads a read uses: by default the CPUs this process may run on."""
    if threads is None:
        try:
            return max(1, len(os.sched_getaffinity(0)))
        except AttributeError:  # pragma: no cover - not on Linux
            return os.cpu_count() or 1
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if not 1 <= threads <= MAX_THREADS:
        raise ValueError(f"threads must be between 1 and {MAX_THREADS}, not {threads}")
    return threads


def _positions(columns: ColumnsArg, names: Sequence[str]) -> list[int] | None:
    """Column positions for ``columns`` among the columns called ``names``."""
    if columns is None:
        return None
    if isinstance(columns, (str, bytes)):
        raise TypeError("columns must be a sequence of column names or positions, not a single str")
    out = []
    for key in columns:
        if isinstance(key, str):
            try:
                out.append(names.index(key))
            except ValueError:
                raise KeyError(f"no column named {key!r}; the columns are {list(names)!r}") from None
        elif isinstance(key, int) and not isinstance(key, bool):
            if not -len(names) <= key < len(names):
                raise IndexError(f"column position {key} out of range ({len(names)} columns)")
            out.append(key % len(names))
        else:
            raise TypeError(f"a column is named by a str or an int position, not {type(key).__name__}")
    if len(set(out)) != len(out):
        raise ValueError(f"a column is asked for twice in {list(columns)!r}")
    return out


def _new_names(names: Sequence[str] | Mapping[str, str], current: Sequence[str]) -> list[str]:
    """Every column's name after ``rename_columns(names)``."""
    if isinstance(names, Mapping):
        missing = [old for old in names if old not in current]
        if missing:
            raise KeyError(f"no column named {missing[0]!r}; the columns are {list(current)!r}")
        return [names.get(name, name) for name in current]
    if isinstance(names, str):
        raise TypeError("names must be a sequence of str, one per column, or a mapping of old names to new")
    out = list(names)
    if len(out) != len(current):
        raise ValueError(f"{len(out)} names for {len(current)} columns")
    return out


class TavoTable:
    """A TAVO table read by :func:`read_tavo` (or one slice of a file opened
    with :func:`open_tavo`).

    Implements the Arrow PyCapsule interface: one record batch per slice,
    invalid cells as nulls, fixed-width values shared rather than copied
    where their bytes are aligned.
    """

    __slots__ = ("_native", "version", "metadata", "declarations", "columns", "slice_row_counts", "__weakref__")

    def __init__(self, native: _reader.Table) -> None:
        self._native = native
        self.version, self.metadata, self.declarations, columns = _read_info(native)
        self.slice_row_counts: tuple[int, ...] = native.slice_row_counts()
        rows = sum(self.slice_row_counts)
        self.columns: tuple[Column, ...] = tuple(
            Column(native, j, rows, name, vt, props, own) for j, (name, vt, props, own) in enumerate(columns))

    @property
    def num_rows(self) -> int:
        return sum(self.slice_row_counts)

    @property
    def num_slices(self) -> int:
        return len(self.slice_row_counts)

    @property
    def num_columns(self) -> int:
        return len(self.columns)

    @property
    def column_names(self) -> list[str]:
        return [c.name for c in self.columns]

    @property
    def schema(self) -> list[tuple[str, ValueType]]:
        """(name, value type) per column, in column order."""
        return [(c.name, c.value_type) for c in self.columns]

    def get_metadata(self, name: str, default: Any = None) -> Any:
        """The value of the first table-level entry called ``name``."""
        return _get_metadata(self.metadata, name, default)

    def column(self, key: int | str) -> Column:
        """A column by position, or the first column with that name."""
        if isinstance(key, int):
            return self.columns[key]
        for col in self.columns:
            if col.name == key:
                return col
        raise KeyError(key)

    __getitem__ = column

    def rows(self, start: int = 0, stop: int | None = None) -> Iterator[tuple[Any, ...]]:
        """Rows as tuples, ``None`` for invalid cells."""
        n = self.num_rows
        stop = n if stop is None else min(stop, n)
        start = max(0, start)
        if start >= stop:
            return iter(())
        if not self.columns:
            return iter([()] * (stop - start))
        return zip(*(c.to_pylist(start, stop) for c in self.columns), strict=True)

    def head(self, n: int = 10) -> list[tuple[Any, ...]]:
        return list(self.rows(0, n))

    def to_pydict(self) -> dict[str, list[Any]]:
        """Column name to list of values (``None`` for invalid cells).

        Raises ``ValueError`` when column names repeat.
        """
        self._check_unique_names()
        return {c.name: c.to_pylist() for c in self.columns}

    def to_numpy(self, masked: bool = True) -> dict[str, Any]:
        """Column name to NumPy array (see :meth:`Column.to_numpy`)."""
        self._check_unique_names()
        return {c.name: c.to_numpy(masked) for c in self.columns}

    def to_arrow(self) -> Any:
        """The table as a ``pyarrow.Table`` (requires pyarrow), with the
        table-level entries as schema metadata."""
        import pyarrow as pa

        table = pa.table(self)
        meta = {e.name: str(e.value) for e in self.metadata}
        return table.replace_schema_metadata(meta) if meta else table

    def slice(self, offset: int = 0, length: int | None = None) -> TavoTable:
        """Rows ``offset`` to ``offset + length`` (by default to the end), as a
        table: whole slices are shared, the two at the edges cut."""
        offset, length = _row_range(offset, length)
        return TavoTable(self._native.slice(offset, self.num_rows if length is None else length))

    def rename_columns(self, names: Sequence[str] | Mapping[str, str]) -> TavoTable:
        """The same table with its columns under other names: one per column,
        or a mapping of old names to new ones.  A name with a NUL character
        cannot go through the Arrow C interface, so such a column must be
        renamed before the table is handed to pyarrow, polars or DuckDB."""
        return TavoTable(self._native.renamed(_new_names(names, self.column_names)))

    def __arrow_c_schema__(self) -> Any:
        return self._native.__arrow_c_schema__()

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        """The table as an Arrow stream; a ``requested_schema`` selects the
        columns it names, in its order."""
        return self._native.__arrow_c_stream__(requested_schema)

    def _check_unique_names(self) -> None:
        names = self.column_names
        if len(set(names)) != len(names):
            raise ValueError("column names repeat; use table.columns instead")

    def __repr__(self) -> str:
        cols = ", ".join(f"{c.name}: {c.value_type.name}" for c in self.columns)
        return f"TavoTable(rows={self.num_rows}, slices={self.num_slices}, columns=[{cols}])"


def _row_range(offset: int, length: int | None) -> tuple[int, int | None]:
    for what, value in (("offset", offset), ("length", length)):
        if value is None and what == "length":
            continue
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{what} must be an int, not {type(value).__name__}")
        if value < 0:
            raise ValueError(f"{what} must not be negative, not {value}")
    return offset, length


def _get_metadata(metadata: tuple[Metadata, ...], name: str, default: Any) -> Any:
    for entry in metadata:
        if entry.name == name:
            return entry.value
    return default


class TavoFile:
    """A TAVO file opened with :func:`open_tavo`: mapped into memory, its
    metadata decoded, its slices decoded only as they are reached.

    ``iter_slices()`` and the Arrow stream (``__arrow_c_stream__``) read the
    file slice by slice on ``threads`` threads, in order, with at most a few
    slices in flight, so memory stays bounded by a few slices whatever the
    file's size; ``read()`` decodes the whole file into one
    :class:`TavoTable`, ``head()`` and ``slice()`` only the slices holding
    the rows asked for.  A file opened with ``columns`` shows only those
    columns, and decodes only them: the other columns of each slice are
    skipped, checked only as far as finding the next column needs.  Tables
    and Arrow arrays made from the file keep its mapping alive after
    :meth:`close`.  As with any mapped file, the file must not be truncated
    while it is open.
    """

    __slots__ = ("_native", "path", "threads", "version", "metadata", "declarations", "_columns", "__weakref__")

    def __init__(self, native: _reader.File, path: str, threads: int) -> None:
        self._native = native
        self.path = path
        #: The threads that decode slices (by default the usable CPUs).
        self.threads = threads
        self.version, self.metadata, self.declarations, self._columns = _read_info(native)

    @property
    def size(self) -> int:
        """The file's size in bytes."""
        return self._native.size()

    @property
    def closed(self) -> bool:
        return self._native.closed

    @property
    def num_columns(self) -> int:
        return len(self._columns)

    @property
    def column_names(self) -> list[str]:
        return [c[0] for c in self._columns]

    @property
    def schema(self) -> list[tuple[str, ValueType]]:
        return [(c[0], c[1]) for c in self._columns]

    def get_metadata(self, name: str, default: Any = None) -> Any:
        return _get_metadata(self.metadata, name, default)

    def _plan(self, columns: ColumnsArg, threads: int | None) -> tuple[list[int] | None, int]:
        return _positions(columns, self.column_names), self.threads if threads is None else _threads(threads)

    def iter_slices(self, columns: ColumnsArg = None, *, threads: int | None = None) -> Iterator[TavoTable]:
        """The file's slices, one :class:`TavoTable` each, decoded as they are
        reached (a malformed slice raises when it is reached); with
        ``columns``, only those columns, in that order."""
        positions, n = self._plan(columns, threads)
        for native in self._native.iter_slices(positions, n):
            yield TavoTable(native)

    def read(self, columns: ColumnsArg = None, *, threads: int | None = None) -> TavoTable:
        """The whole file (or those columns of it) as one table."""
        positions, n = self._plan(columns, threads)
        return TavoTable(self._native.read(positions, n))

    def to_arrow(self, columns: ColumnsArg = None, *, threads: int | None = None) -> Any:
        """The file (or those columns of it) as a ``pyarrow.Table``
        (requires pyarrow), decoded on ``threads`` threads, with the
        table-level entries as schema metadata."""
        return self.read(columns, threads=threads).to_arrow()

    def slice(self, offset: int = 0, length: int | None = None, columns: ColumnsArg = None) -> TavoTable:
        """Rows ``offset`` to ``offset + length`` (by default to the end) as a
        table.  Only the slices holding them are decoded: those before are
        passed over with their columns skipped, those after are not read."""
        offset, length = _row_range(offset, length)
        positions, n = self._plan(columns, None)
        return TavoTable(self._native.rows(offset, length, positions, n))

    def head(self, n: int = 10, columns: ColumnsArg = None) -> TavoTable:
        """The first ``n`` rows as a table, reading only the slices that hold
        them."""
        return self.slice(0, n, columns)

    def select(self, columns: ColumnsArg) -> TavoFile:
        """The same file showing only these columns, in this order."""
        return TavoFile(self._native.view(_positions(columns, self.column_names), None), self.path, self.threads)

    def rename_columns(self, names: Sequence[str] | Mapping[str, str]) -> TavoFile:
        """The same file with its columns under other names: one per column,
        or a mapping of old names to new ones.  A name with a NUL character
        cannot go through the Arrow C interface, so such a column must be
        renamed before the file is handed to pyarrow, polars or DuckDB."""
        return TavoFile(self._native.view(None, _new_names(names, self.column_names)), self.path, self.threads)

    def summary(self, check: bool = False) -> tuple[tuple[int, ...], list[int], list[int | None], list[int | None]]:
        """(rows per slice, invalid cells per column, cells with a replaced
        value per column, rows with error codes per column), the last two
        ``None`` for a column no slice carries them for.  The file is walked
        slice by slice with memory bounded by a few slices, its values
        skipped; with ``check``, every column of every slice is decoded, so
        every byte of the file is validated."""
        return self._native.summary(check, self.threads)

    def __arrow_c_schema__(self) -> Any:
        return self._native.__arrow_c_schema__()

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        """The file as an Arrow stream, one record batch per slice, decoded
        on :attr:`threads` threads; a ``requested_schema`` selects the
        columns it names, in its order, and only those are decoded."""
        return self._native.__arrow_c_stream__(requested_schema, self.threads)

    def close(self) -> None:
        self._native.close()

    def __enter__(self) -> TavoFile:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        cols = ", ".join(f"{name}: {vt.name}" for name, vt in self.schema)
        state = "closed" if self.closed else f"{self.size} bytes"
        return f"TavoFile({self.path!r}, {state}, columns=[{cols}])"


# --------------------------------------------------------------------------
# Entry points


def read_tavo(data: bytes | bytearray | memoryview, columns: Sequence[int] | None = None, *,
              threads: int | None = None) -> TavoTable:
    """Decode a complete TAVO file (with ``columns``, only the columns at
    those positions, in that order), on ``threads`` threads (by default the
    usable CPUs).

    Raises :class:`TavoFormatError` (a ``ValueError``) naming the byte offset
    when the bytes are not a well-formed TAVO file, and ``TypeError`` when
    ``data`` is not a bytes-like object.  A ``bytes`` object is read in place
    (the table keeps it alive); a ``bytearray`` or ``memoryview`` is copied
    first, since it could change under the table.
    """
    if isinstance(data, bytes):
        buf = data
    elif isinstance(data, (bytearray, memoryview)):
        buf = memoryview(data).cast("B").tobytes() if isinstance(data, memoryview) else bytes(data)
    else:
        raise TypeError(f"read_tavo() expects bytes, bytearray or memoryview, not {type(data).__name__}")
    if columns is not None:
        columns = list(columns)
        if any(isinstance(c, bool) or not isinstance(c, int) for c in columns):
            raise TypeError("read_tavo() takes columns by position")
    return TavoTable(_reader.read(buf, columns, _threads(threads)))


def open_tavo(path: str | os.PathLike[str], columns: ColumnsArg = None, *, threads: int | None = None) -> TavoFile:
    """Map a TAVO file and decode its header and table metadata; slices are
    decoded as they are reached (see :class:`TavoFile`), on ``threads``
    threads (by default the usable CPUs).  With ``columns`` (names or
    positions, in any order) the file shows only those columns and decodes
    only them.

    Raises ``OSError`` when the file cannot be opened or mapped, and
    :class:`TavoFormatError` when its header or metadata is malformed.
    """
    n = _threads(threads)
    opened = TavoFile(_reader.open(path), os.fspath(path), n)
    return opened if columns is None else opened.select(columns)


# The native module raises TavoFormatError from this module, so it is imported
# once the class exists.
from pytavo import _reader  # noqa: E402
