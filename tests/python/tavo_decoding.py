"""A second decoder of TAVO files, in plain Python, for the reader's tests.

It is written from the byte layout alone and shares nothing with the native
reader: it walks a file section by section, refuses what the layout does not
allow (raising :class:`DecodeError`), and otherwise returns the table in the
plain form of :func:`table_view`, which the tests compare with what
``read_tavo`` makes of the same bytes.  It is slow and that is fine: the
files it meets in the tests are small.
"""

from __future__ import annotations

import math
import struct
from typing import Any

MAX_COUNT = 0x7FFFFFFF
MARKER = b"\x91\x4c"
FIXED = {1: "<B", 2: "<i", 3: "<q", 4: "<f", 5: "<d", 6: "<Q", 7: "<Q", 8: "<Q", 9: "<Q"}
WIDTH = {vt: struct.calcsize(f) for vt, f in FIXED.items()} | {0x0D: 16}
STRING, BINARY, BOOL = 0x0A, 0x0C, 0x01
TYPES = set(WIDTH) | {STRING, BINARY}


class DecodeError(Exception):
    def __init__(self, offset: int, reason: str) -> None:
        super().__init__(f"byte {offset}: {reason}")
        self.offset = offset


class Bytes:
    """A cursor over the file that refuses to read past its end."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def take(self, n: int, what: str) -> bytes:
        if n > len(self.data) - self.pos:
            raise DecodeError(self.pos, f"truncated {what}")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def byte(self, what: str) -> int:
        return self.take(1, what)[0]

    def flag(self, what: str) -> bool:
        at = self.pos
        b = self.byte(what)
        if b > 1:
            raise DecodeError(at, f"{what} is neither 00 nor 01")
        return b == 1

    def count(self, what: str) -> int:
        at = self.pos
        (n,) = struct.unpack("<i", self.take(4, what))
        if n < 0:
            raise DecodeError(at, f"{what} is negative")
        return n

    def value_type(self, what: str) -> int:
        at = self.pos
        vt = self.byte(what)
        if vt not in TYPES:
            raise DecodeError(at, f"{what} {vt:#x} is no value type")
        return vt

    def text(self, raw: bytes, at: int, what: str) -> str:
        try:
            return raw.decode("utf-8", errors="strict")
        except UnicodeDecodeError:
            raise DecodeError(at, f"{what} is not UTF-8") from None

    def name(self, what: str) -> str:
        at = self.pos
        return self.text(self.take(self.count(what), what), at, what)

    def section(self, *allowed: int) -> int:
        at = self.pos
        if self.take(2, "section marker") != MARKER:
            raise DecodeError(at, "no section marker")
        sid = self.byte("section id")
        if sid not in allowed:
            raise DecodeError(at + 2, f"section {sid} where {allowed} may stand")
        return sid


def scalar(f: Bytes, vt: int, what: str) -> Any:
    """One value in the unpacked form of the table metadata."""
    at = f.pos
    if vt in (STRING, BINARY):
        raw = f.take(f.count(what), what)
        return f.text(raw, at, what) if vt == STRING else raw
    return element(f, vt, f.take(WIDTH[vt], what), at)


def element(f: Bytes, vt: int, raw: bytes, at: int) -> Any:
    if vt == 0x0D:
        return raw
    (v,) = struct.unpack(FIXED[vt], raw)
    if vt == BOOL:
        if v > 1:
            raise DecodeError(at, "Bool byte is neither 00 nor 01")
        return v == 1
    return v


def elements(f: Bytes, vt: int, n: int) -> list[Any]:
    """`n` elements in the packed form of value arrays."""
    if vt in WIDTH:
        at = f.pos
        raw = f.take(n * WIDTH[vt], "elements")
        w = WIDTH[vt]
        return [element(f, vt, raw[i * w:(i + 1) * w], at + i * w) for i in range(n)]
    total = f.count("byte total")
    start = f.pos
    body = f.take(total, "items")
    if n > total:
        raise DecodeError(start - 4, "more items than bytes")
    items, p = [], 0
    for _ in range(n):
        length, shift = 0, 0
        for k in range(5):
            if p >= total:
                raise DecodeError(start + p, "packed length past the byte total")
            b = body[p]
            p += 1
            length |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                if k > 0 and b == 0:
                    raise DecodeError(start + p, "packed length not in its shortest form")
                break
        else:
            raise DecodeError(start + p, "packed length of more than five bytes")
        if length > MAX_COUNT or length > total - p:
            raise DecodeError(start + p, "item past the byte total")
        items.append(body[p:p + length])
        p += length
    if p != total:
        raise DecodeError(start + p, "byte total larger than the items")
    if vt == STRING:
        return [f.text(item, start, "string item") for item in items]
    return items


def value_array(f: Bytes) -> tuple[int, int, list[Any]]:
    """(encoding, type, one element per row) of one value array."""
    at = f.pos
    encoding = f.byte("encoding")
    if encoding not in (1, 2, 3):
        raise DecodeError(at, "unknown encoding")
    vt = f.value_type("array type")
    if encoding == 1:
        return encoding, vt, elements(f, vt, f.count("element count"))
    if encoding == 3:
        if vt != BOOL:
            raise DecodeError(at + 1, "bit array of another type than Bool")
        n = f.count("bit count")
        raw = f.take((n + 7) // 8, "bits")
        if n % 8 and raw[-1] & (0xFF >> (n % 8)):
            raise DecodeError(f.pos - 1, "bits set past the bit count")
        return encoding, vt, [bool(raw[i // 8] & (0x80 >> (i % 8))) for i in range(n)]
    total = f.count("run-length total")
    runs = f.take(f.count("run-length byte count"), "runs")
    if f.count("run-length value count") != len(runs):
        raise DecodeError(f.pos - 4, "not one value per run")
    if sum(r + 1 for r in runs) != total:
        raise DecodeError(at + 2, "runs do not add up to the total")
    values = elements(f, vt, len(runs))
    return encoding, vt, [v for r, v in zip(runs, values, strict=True) for _ in range(r + 1)]


def decode(data: bytes) -> dict[str, Any]:
    """The table of a complete TAVO file, in the form of :func:`table_view`."""
    f = Bytes(data)
    f.section(1)
    at = f.pos
    version = tuple(f.take(2, "file header"))
    if version != (1, 0):
        raise DecodeError(at, "version is not 1.0")
    f.section(2)
    metadata = []
    for _ in range(f.count("entry count")):
        name = f.name("entry name")
        vt = f.value_type("entry type")
        at = f.pos
        if not f.flag("value flag"):
            raise DecodeError(at, "table-level entry without its value")
        value = scalar(f, vt, "entry value")
        default = scalar(f, vt, "entry default") if f.flag("default flag") else None
        metadata.append((name, vt, value, default))
    ncolumns = f.count("column count")
    declarations = []
    at = f.pos
    for _ in range(f.count("declaration count")):
        d_at = f.pos
        name = f.name("declaration name")
        if any(d[0] == name for d in declarations):
            raise DecodeError(d_at, "name declared twice")
        vt = f.value_type("declaration type")
        default = scalar(f, vt, "declaration default") if f.flag("default flag") else None
        declarations.append((name, vt, default))
    declared = {d[0]: d for d in declarations}
    if ncolumns and (declared.get("Name", (0, 0))[1] != STRING or declared.get("DataType", (0, 0))[1] != BINARY):
        raise DecodeError(at, "no Name (String) and DataType (Binary) declared")
    columns = []
    for _ in range(ncolumns):
        own = {}
        for name, vt, _default in declarations:
            if f.flag("value flag"):
                own[name] = scalar(f, vt, "column value")
        col_name = own.get("Name", declared["Name"][2])
        data_type = own.get("DataType", declared["DataType"][2])
        if col_name is None or data_type is None or len(data_type) != 1 or data_type[0] not in TYPES:
            raise DecodeError(f.pos, "column without its name or a one-byte type")
        columns.append({"name": col_name, "type": data_type[0], "own": own, "values": [], "invalid": [],
                        "replaced": [], "error_codes": [], "has_replaced": False, "has_codes": False,
                        "slice_properties": []})
    slice_rows = []
    while f.section(3, 5) == 3:
        at = f.pos
        if f.count("slice column count") != ncolumns:
            raise DecodeError(at, "slice of another column count")
        rows = None
        for column in columns:
            f.section(4)
            at = f.pos
            _, vt, values = value_array(f)
            if vt != column["type"]:
                raise DecodeError(at, "values of another type than declared")
            if rows is None:
                rows = len(values)
            elif len(values) != rows:
                raise DecodeError(at, "columns of a slice differ in rows")
            slice_column(f, column, values)
        slice_rows.append(rows or 0)
    if f.pos != len(data):
        raise DecodeError(f.pos, "bytes after the table end")
    return {
        "version": version,
        "metadata": [(n, vt, norm(v), norm(d)) for n, vt, v, d in metadata],
        "declarations": [(n, vt, norm(d)) for n, vt, d in declarations],
        "slice_rows": slice_rows,
        "columns": [(c["name"], c["type"], {k: norm(v) for k, v in c["own"].items()}, norm(c["values"]),
                     bytes(not bad for bad in c["invalid"]),
                     bytes(c["replaced"]) if c["has_replaced"] else None,
                     norm(c["error_codes"]) if c["has_codes"] else None,
                     c["slice_properties"]) for c in columns],
    }


def slice_column(f: Bytes, column: dict[str, Any], values: list[Any]) -> None:
    """A column slice's properties: the fixed ones first, in their order, and
    as bit arrays where they are flags; any other property ends them."""
    rows = len(values)
    invalid = replaced = codes = None
    others = []
    stage = 0
    for _ in range(f.count("property count")):
        name = f.name("property name")
        at = f.pos
        encoding, vt, elems = value_array(f)
        fixed = ["IsInvalid", "ErrorCode", "HasReplacedValue"].index(name) if name in (
            "IsInvalid", "ErrorCode", "HasReplacedValue") else 3
        if fixed < stage or (fixed != 1 and encoding != 3):
            fixed = 3
        stage = fixed + 1 if fixed < 3 else 3
        if fixed < 3 and len(elems) != rows:
            raise DecodeError(at, f"{name} does not have one element per row")
        if fixed == 0:
            invalid = elems
        elif fixed == 1:
            codes = elems
        elif fixed == 2:
            replaced = elems
        else:
            others.append((name, vt, encoding, norm(elems)))
    column["values"] += values
    column["invalid"] += invalid or [False] * rows
    column["has_replaced"] |= replaced is not None
    column["replaced"] += [int(bool(x)) for x in replaced or [False] * rows]
    column["has_codes"] |= codes is not None
    column["error_codes"] += codes if codes is not None else [None] * rows
    column["slice_properties"].append(others)


def norm(value: Any) -> Any:
    """A value in a form whose equality is exact: floats by their bits (any
    NaN as one), sequences as lists."""
    if isinstance(value, float):
        return "nan" if math.isnan(value) else struct.pack("<d", value)
    if isinstance(value, (list, tuple)) or type(value).__name__ in ("array", "BoolValues"):
        return [norm(v) for v in value]
    return value


def table_view(t: Any) -> dict[str, Any]:
    """What ``read_tavo`` made of a file, in the form that :func:`decode` returns."""
    return {
        "version": tuple(t.version),
        "metadata": [(m.name, int(m.value_type), norm(m.value), norm(m.default)) for m in t.metadata],
        "declarations": [(d.name, int(d.value_type), norm(d.default)) for d in t.declarations],
        "slice_rows": list(t.slice_row_counts),
        "columns": [(c.name, int(c.value_type), {k: norm(v) for k, v in c.own_properties.items()}, norm(c.values),
                     bytes(c.valid), c.replaced, norm(c.error_codes) if c.error_codes is not None else None,
                     [[(p.name, int(p.value_type), int(p.encoding), norm(p.values)) for p in props]
                      for props in c.slice_properties])
                    for c in t.columns],
    }
