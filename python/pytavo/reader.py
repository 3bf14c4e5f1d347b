"""Read a TAVO file back into Python objects.

``read_tavo(data)`` decodes a complete TAVO file held in memory and returns a
:class:`TavoTable`: the table-level metadata, one :class:`Column` per column
with its name, value type and declared column properties, and the values of
every table slice concatenated per column, with invalid cells kept apart in a
mask.

The decoder is pure Python but works in bulk: fixed-width values are copied
straight into :mod:`array` objects, flag bits are unpacked through one big
integer, and only string and binary items are walked one by one.  It checks
the structure strictly and reports any malformed or truncated input as a
:class:`TavoFormatError` (a :class:`ValueError`) that names the byte offset
and the problem; every count is checked against the bytes that are actually
left before anything is sized by it.
"""

from __future__ import annotations

import array
import enum
import re
import struct
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from itertools import repeat
from typing import Any, NoReturn, overload

__all__ = [
    "ArrayEncoding",
    "BoolValues",
    "Column",
    "Metadata",
    "Property",
    "PropertyDeclaration",
    "SectionId",
    "TavoFormatError",
    "TavoTable",
    "ValueType",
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


class SectionId(enum.IntEnum):
    """The kind byte of a section marker (91 4C id)."""

    FileHeader = 1
    TableMetadata = 2
    TableSlice = 3
    ColumnSlice = 4
    TableEnd = 5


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


MAX_COUNT = 0x7FFFFFFF
"""Largest count or length a 32-bit field of the format may hold."""

_MAGIC = b"\x91\x4c"
_VALUE_TYPES = {t.value: t for t in ValueType}
_SECTION_IDS = {s.value: s for s in SectionId}

# Wire width of the fixed-width kinds; String and Binary are length-prefixed.
_WIDTH = {
    ValueType.Bool: 1,
    ValueType.Int: 4,
    ValueType.Long: 8,
    ValueType.Float: 4,
    ValueType.Double: 8,
    ValueType.Opaque64A: 8,
    ValueType.Opaque64B: 8,
    ValueType.Opaque64C: 8,
    ValueType.Opaque64D: 8,
    ValueType.Opaque128: 16,
}
_SCALAR = {
    ValueType.Int: struct.Struct("<i"),
    ValueType.Long: struct.Struct("<q"),
    ValueType.Float: struct.Struct("<f"),
    ValueType.Double: struct.Struct("<d"),
    ValueType.Opaque64A: struct.Struct("<Q"),
    ValueType.Opaque64B: struct.Struct("<Q"),
    ValueType.Opaque64C: struct.Struct("<Q"),
    ValueType.Opaque64D: struct.Struct("<Q"),
}
_I32 = struct.Struct("<i").unpack_from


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

# Unpacking flag bits: the bits are formatted as a string of "0"/"1"
# characters (one C-level pass), then mapped to the bytes 00/01.
_BINARY_DIGITS_TO_FLAGS = bytes.maketrans(b"01", b"\x00\x01")
# 00 <-> 01, used to turn invalid flags into a validity mask.
_FLIP_FLAGS = bytes.maketrans(b"\x00\x01", b"\x01\x00")
_NOT_A_BOOL = re.compile(rb"[^\x00\x01]")

_IS_INVALID = "IsInvalid"
_ERROR_CODE = "ErrorCode"
_HAS_REPLACED_VALUE = "HasReplacedValue"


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

    ``value`` is ``None`` when the entry carries no value (its value flag is
    0) and ``default`` is ``None`` when it has no default value.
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


@dataclass(frozen=True, slots=True, repr=False, eq=False)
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
    """

    name: str
    value_type: ValueType
    properties: dict[str, Any]
    values: Sequence[Any]
    valid: bytes
    invalid_count: int
    replaced: bytes | None
    error_codes: list[Any] | None
    slice_properties: tuple[tuple[Property, ...], ...]

    def __len__(self) -> int:
        return len(self.valid)

    def is_valid(self, row: int) -> bool:
        return self.valid[row] == 1

    def to_pylist(self) -> list[Any]:
        """The values as a list, with ``None`` in place of invalid cells."""
        if self.invalid_count == 0:
            return list(self.values)
        return [v if ok else None for v, ok in zip(self.values, self.valid)]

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
        (requires pyarrow; uses numpy when it is installed)."""
        import pyarrow as pa

        pa_type = _arrow_type(pa, self.value_type)
        try:
            import numpy  # noqa: F401
        except ImportError:
            return pa.array(self.to_pylist(), type=pa_type)
        if self.value_type in _TYPECODE or self.value_type is ValueType.Bool:
            arr = self.to_numpy(masked=False)
            mask = None
            if self.invalid_count:
                import numpy as np

                mask = np.frombuffer(self.valid, dtype=np.uint8) == 0
            return pa.array(arr, type=pa_type, mask=mask)
        return pa.array(self.to_pylist(), type=pa_type)

    def __repr__(self) -> str:
        return (
            f"Column(name={self.name!r}, value_type=ValueType.{self.value_type.name}, "
            f"rows={len(self.valid)}, invalid={self.invalid_count})"
        )


@dataclass(frozen=True, slots=True, repr=False, eq=False)
class TavoTable:
    """A TAVO file read back by :func:`read_tavo`."""

    version: tuple[int, int]
    metadata: tuple[Metadata, ...]
    declarations: tuple[PropertyDeclaration, ...]
    columns: tuple[Column, ...]
    slice_row_counts: tuple[int, ...]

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
        for entry in self.metadata:
            if entry.name == name:
                return entry.value
        return default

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
        for i in range(start, stop):
            yield tuple(c.values[i] if c.valid[i] else None for c in self.columns)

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
        """The table as a ``pyarrow.Table`` (requires pyarrow)."""
        import pyarrow as pa

        arrays = [c.to_arrow() for c in self.columns]
        meta = {e.name: str(e.value) for e in self.metadata}
        return pa.Table.from_arrays(arrays, names=self.column_names, metadata=meta or None)

    def _check_unique_names(self) -> None:
        names = self.column_names
        if len(set(names)) != len(names):
            raise ValueError("column names repeat; use table.columns instead")

    def __repr__(self) -> str:
        cols = ", ".join(f"{c.name}: {c.value_type.name}" for c in self.columns)
        return f"TavoTable(rows={self.num_rows}, slices={self.num_slices}, columns=[{cols}])"


def _arrow_type(pa: Any, vt: ValueType) -> Any:
    return {
        ValueType.Bool: pa.bool_(),
        ValueType.Int: pa.int32(),
        ValueType.Long: pa.int64(),
        ValueType.Float: pa.float32(),
        ValueType.Double: pa.float64(),
        ValueType.Opaque64A: pa.uint64(),
        ValueType.Opaque64B: pa.uint64(),
        ValueType.Opaque64C: pa.uint64(),
        ValueType.Opaque64D: pa.uint64(),
        ValueType.String: pa.string(),
        ValueType.Binary: pa.binary(),
        ValueType.Opaque128: pa.binary(16),
    }[vt]


# --------------------------------------------------------------------------
# Decoding


def read_tavo(data: bytes | bytearray | memoryview) -> TavoTable:
    """Decode a complete TAVO file.

    Raises :class:`TavoFormatError` (a ``ValueError``) naming the byte offset
    when the bytes are not a well-formed TAVO file, and ``TypeError`` when
    ``data`` is not a bytes-like object.
    """
    if isinstance(data, bytes):
        buf = data
    elif isinstance(data, (bytearray, memoryview)):
        buf = memoryview(data).cast("B").tobytes() if isinstance(data, memoryview) else bytes(data)
    else:
        raise TypeError(f"read_tavo() expects bytes, bytearray or memoryview, not {type(data).__name__}")
    return _Parser(buf).read_file()


class _Slice:
    """One decoded value array: its element kind, count and elements.

    ``data`` is raw little-endian element bytes for the fixed-width kinds,
    bytes of 00/01 for ``Bool``, and a list of ``str``/``bytes`` for the
    length-prefixed kinds.
    """

    __slots__ = ("encoding", "value_type", "count", "data")

    def __init__(self, encoding: ArrayEncoding, value_type: ValueType, count: int, data: Any) -> None:
        self.encoding = encoding
        self.value_type = value_type
        self.count = count
        self.data = data


class _ColumnAccumulator:
    __slots__ = ("meta_name", "value_type", "properties", "data", "rows",
                 "invalid", "replaced", "error_codes", "slice_properties")

    def __init__(self, name: str, value_type: ValueType, properties: dict[str, Any]) -> None:
        self.meta_name = name
        self.value_type = value_type
        self.properties = properties
        self.data: Any
        if value_type in _TYPECODE:
            self.data = array.array(_TYPECODE[value_type])
        elif value_type in (ValueType.String, ValueType.Binary):
            self.data = []
        else:  # Bool, Opaque128: raw bytes
            self.data = bytearray()
        self.rows = 0
        self.invalid: list[tuple[int, bytes]] = []
        self.replaced: list[tuple[int, bytes]] = []
        self.error_codes: list[tuple[int, list[Any]]] = []
        self.slice_properties: list[tuple[Property, ...]] = []

    def add_values(self, part: _Slice) -> None:
        if isinstance(self.data, list):
            self.data.extend(part.data)
        elif isinstance(self.data, array.array):
            self.data.frombytes(part.data)
        else:
            self.data += part.data
        self.rows += part.count

    def finish(self) -> Column:
        vt = self.value_type
        n = self.rows
        values: Any
        if isinstance(self.data, array.array):
            values = self.data
            if _BIG_ENDIAN_HOST:  # pragma: no cover
                values.byteswap()
        elif vt is ValueType.Bool:
            values = BoolValues(self.data)
        elif vt is ValueType.Opaque128:
            values = _sixteen_byte_items(bytes(self.data))
        else:
            values = self.data
        if self.invalid:
            valid = bytearray(b"\x01") * n
            for start, flags in self.invalid:
                valid[start:start + len(flags)] = flags.translate(_FLIP_FLAGS)
            valid_bytes = bytes(valid)
            invalid_count = valid_bytes.count(0)
        else:
            valid_bytes = b"\x01" * n
            invalid_count = 0
        replaced = None
        if self.replaced:
            mask = bytearray(n)
            for start, flags in self.replaced:
                mask[start:start + len(flags)] = flags
            replaced = bytes(mask)
        error_codes = None
        if self.error_codes:
            error_codes = [None] * n
            for start, codes in self.error_codes:
                error_codes[start:start + len(codes)] = codes
        return Column(
            name=self.meta_name,
            value_type=vt,
            properties=self.properties,
            values=values,
            valid=valid_bytes,
            invalid_count=invalid_count,
            replaced=replaced,
            error_codes=error_codes,
            slice_properties=tuple(self.slice_properties),
        )


def _to_pylist(part: _Slice) -> list[Any]:
    vt = part.value_type
    if vt in _TYPECODE:
        arr = array.array(_TYPECODE[vt])
        arr.frombytes(part.data)
        if _BIG_ENDIAN_HOST:  # pragma: no cover
            arr.byteswap()
        return arr.tolist()
    if vt is ValueType.Bool:
        return list(map(bool, part.data))
    if vt is ValueType.Opaque128:
        return _sixteen_byte_items(bytes(part.data))
    return list(part.data)


def _sixteen_byte_items(raw: bytes) -> list[bytes]:
    return list(map(raw.__getitem__, map(slice, range(0, len(raw), 16), range(16, len(raw) + 1, 16))))


def _split_items(region: bytes, count: int, is_string: bool) -> list[Any] | None:
    """Items with packed lengths of one or two bytes (items below 16 KiB),
    cut apart without a slice per item: the loop only overwrites the first
    byte of each length with 00 and a second length byte with 01; deleting
    the 01 bytes and splitting at 00 then yields all items at once (one
    decode for all strings).

    Returns None when that does not apply (a longer or non-canonical length,
    a 00 or 01 byte inside an item, invalid UTF-8, items that do not end
    exactly at the byte total); the caller then walks the items one by one.
    """
    total = len(region)
    marked = bytearray(region)
    second_bytes = 0
    step = total // count
    if total % count == 0 and step <= 0x80 and region[::step] == bytes((step - 1,)) * count:
        # Items of one common length (codes, dates, flags): every step-th
        # byte is a length byte, and one slice assignment marks them all.
        marked[::step] = bytes(count)
    else:
        p = 0
        try:
            for _ in repeat(None, count):
                n = region[p]
                marked[p] = 0
                if n < 0x80:
                    p += n + 1
                    continue
                high = region[p + 1]
                if not 0 < high < 0x80:
                    return None
                marked[p + 1] = 1
                second_bytes += 1
                p += ((high << 7) | (n & 0x7F)) + 2
        except IndexError:
            return None
        if p != total:
            return None
    if second_bytes:
        marked = marked.translate(None, b"\x01")
        if len(marked) != total - second_bytes:
            return None  # an item holds a 01 byte
    del marked[0]
    items: list[Any]
    if is_string:
        try:
            items = marked.decode("utf-8").split("\x00")
        except UnicodeDecodeError:
            return None
    else:
        items = bytes(marked).split(b"\x00")
    return items if len(items) == count else None  # else an item holds a 00 byte


def _plural(n: int, word: str) -> str:
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def _packed_int_size(n: int) -> int:
    return 1 if n < 0x80 else 2 if n < 0x4000 else 3 if n < 0x200000 else 4 if n < 0x10000000 else 5


def _unpack_bits(bits: bytes, count: int) -> bytes:
    """Packed flags (first flag in the most significant bit) to one byte each."""
    if count == 0:
        return b""
    digits = format(int.from_bytes(bits, "big"), f"0{len(bits) * 8}b")
    return digits.encode("ascii")[:count].translate(_BINARY_DIGITS_TO_FLAGS)


class _Parser:
    __slots__ = ("buf", "view", "end", "pos", "where")

    def __init__(self, buf: bytes) -> None:
        self.buf = buf
        self.view = memoryview(buf)
        self.end = len(buf)
        self.pos = 0
        self.where = ""

    # -- primitives --------------------------------------------------------

    def fail(self, offset: int, reason: str) -> NoReturn:
        if self.where:
            reason = f"{self.where}: {reason}"
        raise TavoFormatError(offset, reason)

    def take(self, n: int, what: str) -> int:
        """Reserve the next ``n`` bytes; returns their start offset."""
        pos = self.pos
        left = self.end - pos
        if n > left:
            self.fail(pos, f"truncated {what}: needs {_plural(n, 'byte')}, {left} left")
        self.pos = pos + n
        return pos

    def u8(self, what: str) -> int:
        pos = self.take(1, what)
        return self.buf[pos]

    def i32(self, what: str) -> int:
        pos = self.take(4, what)
        (v,) = _I32(self.buf, pos)
        if v < 0:
            self.fail(pos, f"{what} {v} is negative")
        return v

    def flag(self, what: str) -> bool:
        pos = self.take(1, what)
        b = self.buf[pos]
        if b > 1:
            self.fail(pos, f"{what} 0x{b:02X} is neither 00 nor 01")
        return b == 1

    def value_type(self, what: str) -> ValueType:
        pos = self.take(1, what)
        b = self.buf[pos]
        vt = _VALUE_TYPES.get(b)
        if vt is None:
            self.fail(pos, f"{what} 0x{b:02X} is not a value type")
        return vt

    def text(self, start: int, n: int, what: str) -> str:
        try:
            return self.buf[start:start + n].decode("utf-8")
        except UnicodeDecodeError as e:
            self.fail(start + e.start, f"{what} is not valid UTF-8")

    def name(self, what: str) -> str:
        n = self.i32(f"{what} length")
        start = self.take(n, what)
        return self.text(start, n, what)

    def section(self, *expected: SectionId) -> SectionId:
        pos = self.take(3, "section marker")
        magic = self.buf[pos:pos + 2]
        if magic != _MAGIC:
            self.fail(pos, f"expected section marker 91 4C, found {magic.hex(' ').upper()}")
        b = self.buf[pos + 2]
        sid = _SECTION_IDS.get(b)
        if sid is None:
            self.fail(pos + 2, f"invalid section id {b}")
        if sid not in expected:
            want = " or ".join(e.name for e in expected)
            self.fail(pos + 2, f"expected a {want} section, found {sid.name}")
        return sid

    # -- values --------------------------------------------------------------

    def scalar(self, vt: ValueType, what: str) -> Any:
        """One value in its unpacked form (as in the table metadata)."""
        width = _WIDTH.get(vt)
        if width is None:
            n = self.i32(f"{what} length")
            start = self.take(n, what)
            if vt is ValueType.String:
                return self.text(start, n, what)
            return self.buf[start:start + n]
        start = self.take(width, what)
        if vt is ValueType.Bool:
            b = self.buf[start]
            if b > 1:
                self.fail(start, f"{what}: Bool byte 0x{b:02X} is neither 00 nor 01")
            return b == 1
        if vt is ValueType.Opaque128:
            return self.buf[start:start + 16]
        return _SCALAR[vt].unpack_from(self.buf, start)[0]

    def elements(self, vt: ValueType, count: int, what: str) -> Any:
        """``count`` elements of kind ``vt`` in their packed form."""
        width = _WIDTH.get(vt)
        if width is None:
            return self.packed_items(vt, count, what)
        left = self.end - self.pos
        if count * width > left:
            self.fail(self.pos, f"truncated {what}: {_plural(count, vt.name + ' value')} "
                                f"{'needs' if count == 1 else 'need'} {_plural(count * width, 'byte')}, {left} left")
        start = self.take(count * width, what)
        raw = self.view[start:start + count * width]
        if vt is ValueType.Bool:
            bad = _NOT_A_BOOL.search(raw)
            if bad is not None:
                self.fail(start + bad.start(), f"{what}: Bool byte 0x{raw[bad.start()]:02X} "
                                               f"is neither 00 nor 01")
        return raw

    def packed_items(self, vt: ValueType, count: int, what: str) -> list[Any]:
        """String or Binary items: i32 byte total, then per item a 7-bit
        packed length and the item's bytes."""
        total = self.i32(f"{what} byte total")
        start = self.take(total, what)
        if count > total:
            self.fail(start - 4, f"{what}: {count} items cannot fit in a byte total of {total}")
        region = self.buf[start:start + total]
        is_string = vt is ValueType.String
        if count:
            fast = _split_items(region, count, is_string)
            if fast is not None:
                return fast
        # The general walk: any packed length, and the precise report of
        # whatever made the fast paths give up.
        items: list[bytes] = []
        append = items.append
        p = 0
        try:
            for _ in repeat(None, count):
                n = region[p]
                if n < 0x80:
                    p += 1
                else:
                    n, p = self.long_length(region, start, p + 1, n, what)
                q = p + n
                append(region[p:q])  # an overrun shows in p at the end
                p = q
        except IndexError:
            self.cut_short(start, p, total, len(items), what)
        if p != total:
            self.overrun(start, p, total, len(items) - 1, what)
        if is_string:
            try:
                return list(map(bytes.decode, items))
            except UnicodeDecodeError:
                self.bad_text(items, start, what)
        return items

    def cut_short(self, start: int, p: int, total: int, item: int, what: str) -> NoReturn:
        """The next item would start at p, at or past the end of the items."""
        if p > total:
            self.overrun(start, p, total, item - 1, what)
        self.fail(start + p, f"{what}: item {item} starts past the byte total {total}")

    def bad_text(self, items: list[bytes], start: int, what: str) -> NoReturn:
        p = start
        for i, item in enumerate(items):
            p += _packed_int_size(len(item))
            try:
                item.decode("utf-8")
            except UnicodeDecodeError as e:
                self.fail(p + e.start, f"{what}: item {i} is not valid UTF-8")
            p += len(item)
        raise AssertionError("no item failed to decode")  # pragma: no cover

    def overrun(self, start: int, p: int, total: int, item: int, what: str) -> NoReturn:
        if p > total:
            self.fail(start + total, f"{what}: item {item} runs past the byte total {total}")
        self.fail(start + p, f"{what}: items end after {p} bytes but the byte total is {total}")

    def long_length(self, region: bytes, start: int, p: int, first: int, what: str) -> tuple[int, int]:
        """Rest of a 7-bit packed length whose first byte had bit 0x80."""
        begin = p - 1
        value = first & 0x7F
        shift = 7
        while True:
            if p >= len(region):
                self.fail(start + begin, f"{what}: packed length runs past the byte total")
            b = region[p]
            p += 1
            value |= (b & 0x7F) << shift
            if b < 0x80:
                break
            shift += 7
            if shift > 28:
                self.fail(start + begin, f"{what}: packed length is longer than 5 bytes")
        if b == 0:
            self.fail(start + begin, f"{what}: packed length has a redundant zero byte")
        if value > MAX_COUNT:
            self.fail(start + begin, f"{what}: packed length {value} exceeds {MAX_COUNT}")
        return value, p

    def bits(self, count: int, what: str) -> bytes:
        nbytes = (count + 7) // 8
        start = self.take(nbytes, what)
        raw = self.buf[start:start + nbytes]
        pad = -count % 8
        if pad and raw[-1] & ((1 << pad) - 1):
            self.fail(start + nbytes - 1, f"{what}: unused low bits of the last byte are not zero")
        return _unpack_bits(raw, count)

    def value_array(self, what: str) -> _Slice:
        pos = self.pos
        enc = self.u8(f"{what} encoding")
        if not 1 <= enc <= 3:
            self.fail(pos, f"{what}: unknown array encoding {enc}")
        tpos = self.pos
        vt = self.value_type(f"{what} type id")
        if enc == ArrayEncoding.Plain:
            count = self.i32(f"{what} element count")
            data = self.elements(vt, count, what)
            return _Slice(ArrayEncoding.Plain, vt, count, data)
        if enc == ArrayEncoding.BitArray:
            if vt is not ValueType.Bool:
                self.fail(tpos, f"{what}: a bit array has the type id 0x01, found 0x{vt.value:02X}")
            count = self.i32(f"{what} bit count")
            return _Slice(ArrayEncoding.BitArray, vt, count, self.bits(count, what))
        return self.run_length(vt, what)

    def run_length(self, vt: ValueType, what: str) -> _Slice:
        tpos = self.pos
        total = self.i32(f"{what} run-length total count")
        nruns = self.i32(f"{what} run-length byte count")
        rstart = self.take(nruns, f"{what} run-length bytes")
        runs = self.buf[rstart:rstart + nruns]
        cpos = self.pos
        nvalues = self.i32(f"{what} run-length value count")
        if nvalues != nruns:
            self.fail(cpos, f"{what}: {nvalues} values for {nruns} run-length bytes")
        expanded = nruns + sum(runs)
        if expanded != total:
            self.fail(tpos, f"{what}: run-length total count {total} differs from the "
                            f"{expanded} elements of its runs")
        values = self.elements(vt, nvalues, what)
        width = _WIDTH.get(vt)
        data: Any
        if width is None:
            data = []
            extend = data.extend
            for v, r in zip(values, runs):
                extend([v] * (r + 1))
        else:
            data = b"".join(e * (r + 1) for (e,), r in zip(struct.iter_unpack(f"{width}s", values), runs))
        return _Slice(ArrayEncoding.RunLength, vt, total, data)

    # -- sections ------------------------------------------------------------

    def read_file(self) -> TavoTable:
        self.section(SectionId.FileHeader)
        vpos = self.take(2, "file header")
        major, minor = self.buf[vpos], self.buf[vpos + 1]
        if (major, minor) != (1, 0):
            self.fail(vpos, f"unsupported version {major}.{minor}")
        self.section(SectionId.TableMetadata)
        metadata, declarations, columns = self.table_metadata()
        row_counts: list[int] = []
        while self.section(SectionId.TableSlice, SectionId.TableEnd) is SectionId.TableSlice:
            self.where = f"table slice {len(row_counts)}"
            row_counts.append(self.table_slice(columns))
            self.where = ""
        if self.pos != self.end:
            self.fail(self.pos, f"unexpected data after the TableEnd section ({self.end - self.pos} bytes)")
        return TavoTable(
            version=(major, minor),
            metadata=tuple(metadata),
            declarations=tuple(declarations),
            columns=tuple(c.finish() for c in columns),
            slice_row_counts=tuple(row_counts),
        )

    def table_metadata(self) -> tuple[list[Metadata], list[PropertyDeclaration], list[_ColumnAccumulator]]:
        self.where = "table metadata"
        nentries = self.i32("metadata entry count")
        # Each entry needs at least a name length, a type, and two flags.
        if nentries * 7 > self.end - self.pos:
            self.fail(self.pos - 4, f"{nentries} metadata entries cannot fit in the "
                                    f"{self.end - self.pos} bytes left")
        metadata = []
        for i in range(nentries):
            what = f"metadata entry {i}"
            name = self.name(f"{what} name")
            vt = self.value_type(f"{what} value type")
            value = self.scalar(vt, f"{what} value") if self.flag(f"{what} value flag") else None
            default = self.scalar(vt, f"{what} default") if self.flag(f"{what} default flag") else None
            metadata.append(Metadata(name, vt, value, default))

        cpos = self.pos
        ncolumns = self.i32("column count")
        ndecl = self.i32("column property declaration count")
        if ndecl * 6 > self.end - self.pos:
            self.fail(self.pos - 4, f"{ndecl} column property declarations cannot fit in the "
                                    f"{self.end - self.pos} bytes left")
        declarations: list[PropertyDeclaration] = []
        seen: set[str] = set()
        for i in range(ndecl):
            dpos = self.pos
            what = f"column property declaration {i}"
            name = self.name(f"{what} name")
            if name in seen:
                self.fail(dpos, f"{what}: {name!r} is declared twice")
            seen.add(name)
            vt = self.value_type(f"{what} value type")
            default = self.scalar(vt, f"{what} default") if self.flag(f"{what} default flag") else None
            declarations.append(PropertyDeclaration(name, vt, default))

        names = {d.name: d for d in declarations}
        if ncolumns:
            for reserved, vt in (("Name", ValueType.String), ("DataType", ValueType.Binary)):
                d = names.get(reserved)
                if d is None:
                    self.fail(cpos, f"{ncolumns} columns but no {reserved!r} column property is declared")
                if d.value_type is not vt:
                    self.fail(cpos, f"the {reserved!r} column property is declared as "
                                    f"{d.value_type.name}, not {vt.name}")
            # Every column has one flag byte per declaration at least.
            if ncolumns * ndecl > self.end - self.pos:
                self.fail(cpos, f"{ncolumns} columns of {ndecl} properties cannot fit in the "
                                f"{self.end - self.pos} bytes left")

        columns = []
        for j in range(ncolumns):
            props: dict[str, Any] = {}
            at: dict[str, int] = {}  # where the reserved properties were read
            for d in declarations:
                what = f"column {j} property {d.name!r}"
                at[d.name] = self.pos
                if self.flag(f"{what} value flag"):
                    props[d.name] = self.scalar(d.value_type, what)
                else:
                    props[d.name] = d.default
            name = props["Name"]
            dtype = props["DataType"]
            if name is None:
                self.fail(at["Name"], f"column {j} has no 'Name'")
            if dtype is None:
                self.fail(at["DataType"], f"column {j} has no 'DataType'")
            if len(dtype) != 1 or dtype[0] not in _VALUE_TYPES:
                # Point at the type byte itself, or at the length when that is wrong.
                self.fail(at["DataType"] + (5 if len(dtype) == 1 else 1),
                          f"column {j} 'DataType' {dtype.hex(' ').upper() or '(empty)'} is not a "
                          f"one-byte value type id")
            columns.append(_ColumnAccumulator(name, _VALUE_TYPES[dtype[0]], props))
        self.where = ""
        return metadata, declarations, columns

    def table_slice(self, columns: list[_ColumnAccumulator]) -> int:
        where = self.where
        cpos = self.pos
        ncolumns = self.i32("column count")
        if ncolumns != len(columns):
            self.fail(cpos, f"{ncolumns} column slices, but the table has {len(columns)} columns")
        rows = 0
        for j, col in enumerate(columns):
            self.where = f"{where}, column {j}"
            self.section(SectionId.ColumnSlice)
            vpos = self.pos
            part = self.value_array("values")
            if part.value_type is not col.value_type:
                self.fail(vpos + 1, f"values are {part.value_type.name}, but the column is "
                                    f"declared {col.value_type.name}")
            if j == 0:
                rows = part.count
            elif part.count != rows:
                self.fail(vpos, f"{part.count} values, but column 0 of this slice has {rows}")
            start = col.rows
            col.add_values(part)
            self.column_properties(col, start, rows)
        self.where = where
        return rows

    def column_properties(self, col: _ColumnAccumulator, start: int, rows: int) -> None:
        nprops = self.i32("property count")
        # The fixed properties come first, in this order; any later property
        # with one of their names is an ordinary named property.
        stage = 0
        others: list[Property] = []
        for i in range(nprops):
            name = self.name(f"property {i} name")
            what = f"property {name!r}"
            apos = self.pos
            is_bits = apos < self.end and self.buf[apos] == ArrayEncoding.BitArray
            if stage == 0 and name == _IS_INVALID and is_bits:
                stage = 1
                part = self.value_array(what)
                self.check_rows(part, rows, apos, what)
                if part.data.count(1):
                    col.invalid.append((start, part.data))
            elif stage <= 1 and name == _ERROR_CODE:
                stage = 2
                part = self.value_array(what)
                self.check_rows(part, rows, apos, what)
                col.error_codes.append((start, _to_pylist(part)))
            elif stage <= 2 and name == _HAS_REPLACED_VALUE and is_bits:
                stage = 3
                part = self.value_array(what)
                self.check_rows(part, rows, apos, what)
                col.replaced.append((start, part.data))
            else:
                stage = 3
                part = self.value_array(what)
                others.append(Property(name, part.value_type, part.encoding, _to_pylist(part)))
        col.slice_properties.append(tuple(others))

    def check_rows(self, part: _Slice, rows: int, pos: int, what: str) -> None:
        if part.count != rows:
            self.fail(pos, f"{what} has {part.count} elements for {rows} rows")
