"""Tests of pytavo.read_tavo on hand-made TAVO files and on converter output.

Byte examples are written as hex text.  The small encoder below builds
further fixtures from the same primitives (little-endian i32 counts, names,
packed lengths, section markers); its output is pinned to the hex examples
in the first tests, so the fixtures it builds for the later tests follow the
same layout.
"""

from __future__ import annotations

import array
import math
import pickle
import struct
import sys

import pytest

import pytavo
from pytavo import read_tavo
from pytavo.reader import ArrayEncoding, Property, TavoFormatError, ValueType
from tavo_decoding import DecodeError, decode, table_view


def h(text: str) -> bytes:
    """Hex text (spaces and line breaks allowed) to bytes."""
    return bytes.fromhex("".join(text.split()))


# --------------------------------------------------------------------------
# A minimal encoder for fixtures


def i32(n: int) -> bytes:
    return struct.pack("<i", n)


def marker(section: int) -> bytes:
    return bytes([0x91, 0x4C, section])


def name(text: str | bytes) -> bytes:
    raw = text.encode() if isinstance(text, str) else text
    return i32(len(raw)) + raw


def packed_len(n: int) -> bytes:
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


FIXED = {1: "<?", 2: "<i", 3: "<q", 4: "<f", 5: "<d", 6: "<Q", 7: "<Q", 8: "<Q", 9: "<Q"}


def elements(vt: int, values: list) -> bytes:
    """Elements in the packed form used inside value arrays."""
    if vt in FIXED:
        return b"".join(struct.pack(FIXED[vt], v) for v in values)
    if vt == 0x0D:
        return b"".join(values)
    items = [v.encode() if isinstance(v, str) else v for v in values]
    body = b"".join(packed_len(len(x)) + x for x in items)
    return i32(len(body)) + body


def unpacked(vt: int, value) -> bytes:
    """One value in the unpacked form used in the table metadata."""
    if vt in FIXED:
        return struct.pack(FIXED[vt], value)
    if vt == 0x0D:
        return value
    return name(value)


def plain(vt: int, values: list) -> bytes:
    return bytes([1, vt]) + i32(len(values)) + elements(vt, values)


def run_length(vt: int, runs: list[int], values: list) -> bytes:
    total = sum(r + 1 for r in runs)
    return bytes([2, vt]) + i32(total) + i32(len(runs)) + bytes(runs) + i32(len(values)) + elements(vt, values)


def bit_array(flags: list[bool]) -> bytes:
    packed = bytearray((len(flags) + 7) // 8)
    for i, f in enumerate(flags):
        if f:
            packed[i // 8] |= 0x80 >> (i % 8)
    return bytes([3, 1]) + i32(len(flags)) + bytes(packed)


def metadata_body(columns: list[tuple[str, int]], entries=None, extra_decls=(), extra_values=None) -> bytes:
    """Table metadata: entries (name, type, value, default or None), columns
    (name, type id); extra declarations (name, type, default or None) with
    per-column values (list per column, None for an absent value)."""
    if entries is None:
        entries = [("TableColumns", 2, len(columns), None)]
    out = bytearray(i32(len(entries)))
    for ename, vt, value, default in entries:
        out += name(ename) + bytes([vt, 1]) + unpacked(vt, value)
        out += b"\x00" if default is None else b"\x01" + unpacked(vt, default)
    decls = [("Name", 0x0A, None), ("DataType", 0x0C, None), *extra_decls] if columns else list(extra_decls)
    out += i32(len(columns)) + i32(len(decls))
    for dname, vt, default in decls:
        out += name(dname) + bytes([vt])
        out += b"\x00" if default is None else b"\x01" + unpacked(vt, default)
    for j, (cname, ctype) in enumerate(columns):
        out += b"\x01" + name(cname) + b"\x01" + name(bytes([ctype]))
        for k, (_, vt, _) in enumerate(extra_decls):
            v = extra_values[j][k] if extra_values else None
            out += b"\x00" if v is None else b"\x01" + unpacked(vt, v)
    return bytes(out)


def column_slice(values: bytes, props: list[tuple[str, bytes]] = ()) -> bytes:
    out = marker(4) + values + i32(len(props))
    for pname, parray in props:
        out += name(pname) + parray
    return out


def table_slice(*columns: bytes) -> bytes:
    return marker(3) + i32(len(columns)) + b"".join(columns)


def tavo_file(meta: bytes, *slices: bytes) -> bytes:
    return marker(1) + b"\x01\x00" + marker(2) + meta + b"".join(slices) + marker(5)


# --------------------------------------------------------------------------
# Examples with known bytes

WHOLE_FILE = h("""
    91 4C 01 01 00 91 4C 02 01 00 00 00 0C 00 00 00 54 61 62 6C 65 43 6F 6C
    75 6D 6E 73 02 01 01 00 00 00 00 01 00 00 00 02 00 00 00 04 00 00 00 4E
    61 6D 65 0A 00 08 00 00 00 44 61 74 61 54 79 70 65 0C 00 01 01 00 00 00
    61 01 01 00 00 00 02 91 4C 03 01 00 00 00 91 4C 04 01 02 01 00 00 00 01
    00 00 00 00 00 00 00 91 4C 05""")


def test_encoder_matches_known_bytes():
    assert len(WHOLE_FILE) == 106
    one_int = table_slice(column_slice(plain(2, [1])))
    assert tavo_file(metadata_body([("a", 2)]), one_int) == WHOLE_FILE
    assert plain(0x0A, ["ab", ""]) == h("01 0A 02 00 00 00 04 00 00 00 02 61 62 00")
    assert run_length(2, [2, 0], [7, 9]) == h("02 02 04 00 00 00 02 00 00 00 02 00 02 00 00 00 07 00 00 00 09 00 00 00")
    assert bit_array([1, 0, 1, 1, 0, 0, 0, 0, 1]) == h("03 01 09 00 00 00 B0 80")
    assert packed_len(2_147_483_647) == h("FF FF FF FF 07")
    assert metadata_body([]) == h("01 00 00 00 0C 00 00 00 54 61 62 6C 65 43 6F 6C 75 6D 6E 73 02 01 00 00 00 00 00"
                                  "00 00 00 00 00 00 00 00")


def test_whole_file_example():
    t = read_tavo(WHOLE_FILE)
    assert t.version == (1, 0)
    assert [(m.name, m.value_type, m.value, m.default) for m in t.metadata] == [
        ("TableColumns", ValueType.Int, 1, None)]
    assert t.get_metadata("TableColumns") == 1
    assert t.schema == [("a", ValueType.Int)]
    assert [(d.name, d.value_type) for d in t.declarations] == [("Name", ValueType.String),
                                                              ("DataType", ValueType.Binary)]
    col = t.columns[0]
    assert col.properties == {"Name": "a", "DataType": b"\x02"}
    assert col.values == array.array("i", [1])
    assert col.valid == b"\x01" and col.invalid_count == 0
    assert (t.num_rows, t.num_slices, t.slice_row_counts) == (1, 1, (1,))
    assert col.replaced is None and col.error_codes is None and col.slice_properties == ((),)


def test_input_may_be_bytearray_or_memoryview():
    assert read_tavo(bytearray(WHOLE_FILE)).columns[0].to_pylist() == [1]
    assert read_tavo(memoryview(WHOLE_FILE)).columns[0].to_pylist() == [1]
    with pytest.raises(TypeError):
        read_tavo("not bytes")  # type: ignore[arg-type]


def test_invalid_cell_example_slice():
    # Two rows of an Int column, the second invalid (placeholder 0).
    body = h("01 00 00 00 91 4C 04 01 02 02 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00"
             "09 00 00 00 49 73 49 6E 76 61 6C 69 64 03 01 02 00 00 00 40")
    t = read_tavo(tavo_file(metadata_body([("a", 2)]), marker(3) + body))
    col = t["a"]
    assert list(col.values) == [1, 0]
    assert col.valid == b"\x01\x00" and col.invalid_count == 1
    assert not col.is_valid(1)
    assert col.to_pylist() == [1, None]
    assert t.head() == [(1,), (None,)]


def test_table_without_columns_or_rows():
    t = read_tavo(tavo_file(metadata_body([])))
    assert (t.num_columns, t.num_rows, t.num_slices) == (0, 0, 0)
    assert t.get_metadata("TableColumns") == 0
    assert t.declarations == ()


def test_header_only_table():
    meta = metadata_body([("a", 0x0A), ("b", 0x0A)])
    t = read_tavo(tavo_file(meta))
    assert t.schema == [("a", ValueType.String), ("b", ValueType.String)]
    assert t.num_rows == 0 and list(t.columns[1].values) == []


# --------------------------------------------------------------------------
# Every value kind and every encoding, as column values

OPAQUE = bytes(range(16))
NAN_BITS = struct.unpack("<d", h("00 00 00 00 00 00 F8 FF"))[0]

VALUE_CASES = [
    # (type id, encoded values array, expected values)
    (0x01, plain(1, [True, False, True]), [True, False, True]),
    (0x01, h("01 01 02 00 00 00 01 00"), [True, False]),
    (0x01, bit_array([1, 0, 1, 1, 0, 0, 0, 0, 1]), [True, False, True, True, False, False, False, False, True]),
    (0x01, bit_array([]), []),
    (0x01, run_length(1, [0, 3], [True, False]), [True, False, False, False, False]),
    (0x02, h("01 02 02 00 00 00 07 00 00 00 09 00 00 00"), [7, 9]),
    (0x02, h("01 02 00 00 00 00"), []),
    (0x02, plain(2, [-2147483648, 2147483647]), [-2147483648, 2147483647]),
    (0x02, run_length(2, [2, 0], [7, 9]), [7, 7, 7, 9]),
    (0x03, plain(3, [-(2**63), 2**63 - 1, 0]), [-(2**63), 2**63 - 1, 0]),
    (0x03, run_length(3, [255], [5]), [5] * 256),
    (0x04, h("01 04 01 00 00 00 00 00 80 3F"), [1.0]),
    (0x04, plain(4, [-2.5, math.inf]), [-2.5, math.inf]),
    (0x05, h("01 05 01 00 00 00 00 00 00 00 00 00 F0 3F"), [1.0]),
    (0x05, plain(5, [-0.0, math.inf, 5e-324]), [-0.0, math.inf, 5e-324]),
    (0x06, plain(6, [0, 2**64 - 1]), [0, 2**64 - 1]),
    (0x07, plain(7, [1]), [1]),
    (0x08, run_length(8, [1], [2**63]), [2**63, 2**63]),
    (0x09, plain(9, [12345678901234567890]), [12345678901234567890]),
    (0x0A, h("01 0A 02 00 00 00 04 00 00 00 02 61 62 00"), ["ab", ""]),
    (0x0A, h("01 0A 00 00 00 00 00 00 00 00"), []),
    (0x0A, h("01 0A 01 00 00 00 04 00 00 00 03 61 62 63"), ["abc"]),
    (0x0A, plain(0x0A, ["x" * 128, "é€😀", ""]), ["x" * 128, "é€😀", ""]),
    (0x0A, plain(0x0A, ["y" * 20000, "z"]), ["y" * 20000, "z"]),
    (0x0A, run_length(0x0A, [1, 0], ["ü", "b"]), ["ü", "ü", "b"]),
    # Items holding the bytes 00 and 01, lengths of one, two and three bytes.
    (0x0A, plain(0x0A, ["a\x00b", "c"]), ["a\x00b", "c"]),
    (0x0A, plain(0x0A, ["\x00\x00", "ab"]), ["\x00\x00", "ab"]),
    (0x0A, plain(0x0A, ["x" * 200, "", "é" * 100, "q"]), ["x" * 200, "", "é" * 100, "q"]),
    (0x0A, plain(0x0A, ["x" * 200, "a\x01", "b"]), ["x" * 200, "a\x01", "b"]),
    (0x0A, plain(0x0A, ["x" * 200, "a\x00", "b"]), ["x" * 200, "a\x00", "b"]),
    (0x0A, plain(0x0A, ["x" * 16383, "y" * 16384, "z"]), ["x" * 16383, "y" * 16384, "z"]),
    (0x0C, plain(0x0C, [b"\x00" * 3, b"\x01", b""]), [b"\x00" * 3, b"\x01", b""]),
    (0x0C, plain(0x0C, [b"\x01" * 130, b"\x02"]), [b"\x01" * 130, b"\x02"]),
    (0x0A, plain(0x0A, ["", "", ""]), ["", "", ""]),
    (0x0A, plain(0x0A, ["ab", "cd", "ef"]), ["ab", "cd", "ef"]),
    (0x0A, plain(0x0A, ["é", "ü"]), ["é", "ü"]),
    (0x0A, plain(0x0A, ["é", "ab", "z"]), ["é", "ab", "z"]),
    (0x0C, plain(0x0C, [b"\x00\xff", b"", b"\x80" * 300]), [b"\x00\xff", b"", b"\x80" * 300]),
    (0x0C, plain(0x0C, [b"\x00\xff", b"\x80\x01"]), [b"\x00\xff", b"\x80\x01"]),
    (0x0C, run_length(0x0C, [2], [b"\x01"]), [b"\x01"] * 3),
    (0x0D, plain(0x0D, [OPAQUE, OPAQUE[::-1]]), [OPAQUE, OPAQUE[::-1]]),
    (0x0D, run_length(0x0D, [1], [OPAQUE]), [OPAQUE, OPAQUE]),
]


@pytest.mark.parametrize("vt, values_array, expected", VALUE_CASES)
def test_column_values_of_every_kind_and_encoding(vt, values_array, expected):
    data = tavo_file(metadata_body([("c", vt)]), table_slice(column_slice(values_array)))
    col = read_tavo(data).columns[0]
    assert col.value_type == vt
    got = list(col.values)
    assert got == expected
    assert [type(v) for v in got] == [type(v) for v in expected]
    # Signs of zeros are kept.
    assert [math.copysign(1, v) for v in got if isinstance(v, float)] == \
           [math.copysign(1, v) for v in expected if isinstance(v, float)]
    assert col.to_pylist() == expected
    assert len(col) == len(expected) and col.invalid_count == 0


def test_nan_bits_are_kept():
    raw = h("01 05 02 00 00 00  00 00 00 00 00 00 F8 7F  00 00 00 00 00 00 F8 FF")
    col = read_tavo(tavo_file(metadata_body([("d", 5)]), table_slice(column_slice(raw)))).columns[0]
    assert col.values.tobytes() == raw[6:]
    assert [struct.pack("<d", v) for v in col.to_pylist()] == [raw[6:14], raw[14:22]]


def test_slices_are_concatenated_and_invalid_flags_follow_their_rows():
    meta = metadata_body([("n", 2), ("s", 0x0A)])
    s1 = table_slice(column_slice(plain(2, list(range(10)))),
                     column_slice(plain(0x0A, [str(i) for i in range(10)])))
    flags = [False] * 10
    flags[3] = flags[9] = True
    s2 = table_slice(column_slice(plain(2, [10, 11, 12, 0, 14, 15, 16, 17, 18, 0]), [("IsInvalid", bit_array(flags))]),
                     column_slice(plain(0x0A, ["a"] * 9 + [""]), [("IsInvalid", bit_array([False] * 9 + [True]))]))
    s3 = table_slice(column_slice(run_length(2, [4], [7])), column_slice(plain(0x0A, ["q"] * 5)))
    t = read_tavo(tavo_file(meta, s1, s2, s3))
    assert t.slice_row_counts == (10, 10, 5) and t.num_rows == 25
    n, s = t.columns
    assert n.invalid_count == 2 and s.invalid_count == 1
    expected_n = list(range(13)) + [None] + list(range(14, 19)) + [None] + [7] * 5
    assert n.to_pylist() == expected_n
    assert s.to_pylist()[19] is None and s.to_pylist()[18] == "a"
    assert t.head(2) == [(0, "0"), (1, "1")]
    assert list(t.rows(13, 14)) == [(None, "a")]
    assert t.to_pydict()["n"] == expected_n


def test_error_code_replaced_and_named_properties():
    props = [
        ("IsInvalid", bit_array([False, True, False])),
        ("ErrorCode", plain(2, [0, 42, 0])),
        ("HasReplacedValue", bit_array([True, False, False])),
        ("Source", plain(0x0A, ["csv", "csv", "fix"])),
        # Written after the fixed properties, so it is an ordinary property.
        ("IsInvalid", plain(1, [True])),
    ]
    meta = metadata_body([("c", 3)])
    slice_with = table_slice(column_slice(plain(3, [1, 0, 3]), props))
    slice_without = table_slice(column_slice(plain(3, [4, 5])))
    col = read_tavo(tavo_file(meta, slice_with, slice_without)).columns[0]
    assert col.to_pylist() == [1, None, 3, 4, 5]
    assert col.error_codes == [0, 42, 0, None, None]
    assert col.replaced == b"\x01\x00\x00\x00\x00"
    assert col.slice_properties == (
        (Property("Source", ValueType.String, ArrayEncoding.Plain, ["csv", "csv", "fix"]),
         Property("IsInvalid", ValueType.Bool, ArrayEncoding.Plain, [True])),
        (),
    )


def test_only_has_replaced_value_and_error_code_of_other_type():
    props = [("ErrorCode", run_length(0x0A, [1], ["bad"])), ("HasReplacedValue", bit_array([False, True]))]
    col = read_tavo(tavo_file(metadata_body([("c", 1)]),
                              table_slice(column_slice(plain(1, [True, True]), props)))).columns[0]
    assert col.error_codes == ["bad", "bad"] and col.replaced == b"\x00\x01" and col.invalid_count == 0


def test_invalid_flags_all_clear_change_nothing():
    col = read_tavo(tavo_file(metadata_body([("c", 2)]), table_slice(
        column_slice(plain(2, [1, 2]), [("IsInvalid", bit_array([False, False]))])))).columns[0]
    assert col.invalid_count == 0 and col.to_pylist() == [1, 2]


def test_metadata_entries_defaults_and_column_properties():
    entries = [
        ("TableColumns", 2, 2, None),
        ("Ratio", 5, 0.5, 1.0),
        ("Flag", 1, True, False),
        ("Id", 0x0D, OPAQUE, None),
        ("Blob", 0x0C, b"\x00\x01", b""),
        ("Note", 0x0A, "héllo", None),
        ("Note", 0x0A, "again", None),
        ("Big", 3, -5, None),
        ("Tag", 6, 2**64 - 1, None),
        ("F", 4, 0.25, None),
    ]
    decls = [("unit", 0x0A, None), ("scale", 2, 1)]
    values = [["kg", None], [None, 3]]
    meta = metadata_body([("x", 2), ("y", 5)], entries, decls, values)
    t = read_tavo(tavo_file(meta))
    assert [(m.name, m.value, m.default) for m in t.metadata] == [(e[0], e[2], e[3]) for e in entries]
    assert t.get_metadata("Note") == "héllo" and t.get_metadata("missing", 7) == 7
    assert [d.name for d in t.declarations] == ["Name", "DataType", "unit", "scale"]
    assert t.declarations[3].default == 1
    x, y = t.columns
    assert x.properties == {"Name": "x", "DataType": b"\x02", "unit": "kg", "scale": 1}
    assert y.properties == {"Name": "y", "DataType": b"\x05", "unit": None, "scale": 3}


def test_own_properties_tell_carried_values_from_defaults():
    decls = [("unit", 0x0A, "m"), ("scale", 2, None)]
    meta = metadata_body([("x", 2), ("y", 5)], None, decls, [["kg", None], [None, 3]])
    x, y = read_tavo(tavo_file(meta)).columns
    assert x.properties == {"Name": "x", "DataType": b"\x02", "unit": "kg", "scale": None}
    assert x.own_properties == {"Name": "x", "DataType": b"\x02", "unit": "kg"}
    assert y.properties["unit"] == "m" and "unit" not in y.own_properties
    assert y.own_properties["scale"] == 3


def test_bool_values_sequence():
    col = read_tavo(tavo_file(metadata_body([("b", 1)]), table_slice(column_slice(plain(1, [True, False, True])))))[0]
    v = col.values
    assert (len(v), v[0], v[1], v[-1]) == (3, True, False, True)
    assert v[1:] == [False, True] and v == (True, False, True) and v != [True]
    assert (v.count(True), v.count(False), v.count("x")) == (2, 1, 0)
    assert bytes(memoryview(v)) == v.tobytes() == b"\x01\x00\x01"
    assert repr(v) == "BoolValues([True, False, True])"


def test_table_access_helpers():
    meta = metadata_body([("a", 2), ("a", 0x0A)])
    t = read_tavo(tavo_file(meta, table_slice(column_slice(plain(2, [1])), column_slice(plain(0x0A, ["s"])))))
    assert t["a"] is t.columns[0] and t[1].value_type == ValueType.String
    with pytest.raises(KeyError):
        t["missing"]
    with pytest.raises(ValueError, match="repeat"):
        t.to_pydict()


# --------------------------------------------------------------------------
# Malformed files

META_INT = metadata_body([("a", 2)])
HEAD = marker(1) + b"\x01\x00" + marker(2)
PAD = b"\x00" * 16
GOOD_SLICE = table_slice(column_slice(plain(2, [1])))


def one_column(raw: bytes, vt: int = 2, end: bool = True) -> bytes:
    """A file of one column of type ``vt`` whose single column slice holds
    ``raw`` after its marker (values array, property count, properties)."""
    data = HEAD + metadata_body([("a", vt)]) + marker(3) + i32(1) + marker(4) + raw
    return data + marker(5) if end else data


def offset_of(data: bytes, part: bytes, extra: int = 0) -> int:
    return data.index(part) + extra


SLICE_AT = len(HEAD) + len(META_INT)  # where the table slice section starts
VALUES_AT = SLICE_AT + 3 + 4 + 3     # the first column's value array

MALFORMED = [
    # (id, file bytes, offset of the fault, text in the message)
    ("empty", b"", 0, "truncated section marker"),
    ("bad magic", b"\x91\x4d\x01\x01\x00", 0, "expected section marker 91 4C, found 91 4D"),
    ("section id 0", b"\x91\x4c\x00", 2, "invalid section id 0"),
    ("section id 6", b"\x91\x4c\x06", 2, "invalid section id 6"),
    ("metadata first", marker(2) + META_INT, 2, "expected a FileHeader section, found TableMetadata"),
    ("version 2.0", marker(1) + b"\x02\x00" + marker(2) + META_INT + marker(5), 3, "unsupported version 2.0"),
    ("version 1.1", marker(1) + b"\x01\x01", 3, "unsupported version 1.1"),
    ("slice before metadata", marker(1) + b"\x01\x00" + GOOD_SLICE, 7, "expected a TableMetadata section"),
    ("no table end", HEAD + META_INT + GOOD_SLICE, SLICE_AT + len(GOOD_SLICE), "truncated section marker"),
    ("column slice at top level", HEAD + META_INT + marker(4), SLICE_AT + 2, "found ColumnSlice"),
    ("two file headers", HEAD + META_INT + marker(1), SLICE_AT + 2, "expected a TableSlice or TableEnd"),
    ("trailing byte", WHOLE_FILE + b"\x00", 106, "unexpected data after the TableEnd section (1 bytes)"),
    ("negative entry count", HEAD + i32(-1), 8, "metadata entry count -1 is negative"),
    ("entry count beyond the data", HEAD + i32(2**31 - 1) + b"\x00" * 20, 8, "cannot fit"),
    ("column count beyond the data", HEAD + i32(0) + i32(2**31 - 1) + i32(2) + name("Name") + b"\x0a\x00"
     + name("DataType") + b"\x0c\x00", 12, "columns of 2 properties cannot fit"),
    ("declaration count beyond the data", HEAD + i32(0) + i32(0) + i32(2**31 - 1), 16, "cannot fit"),
    ("type id 0x0B", HEAD + i32(1) + name("k") + b"\x0b" + PAD, 17, "0x0B is not a value type"),
    ("type id 0x00", HEAD + i32(1) + name("k") + b"\x00" + PAD, 17, "0x00 is not a value type"),
    ("flag 2", HEAD + i32(1) + name("k") + b"\x02\x02" + PAD, 18, "value flag 0x02 is neither 00 nor 01"),
    # A table-level entry always carries its value: a value flag of 00 is no
    # "absent", else the next byte would be read as the default flag.
    ("entry value flag 00", h("914c010100914c0201000000010000006b0100000000000000000000914c05"), 18,
     "metadata entry 0 value flag is 00"),
    ("entry value flag 00, Int", HEAD + i32(1) + name("k") + b"\x02\x00\x00" + i32(0) + i32(0) + marker(5), 18,
     "value flag is 00"),
    ("bool value 2", HEAD + i32(1) + name("k") + b"\x01\x01\x02" + PAD, 19, "Bool byte 0x02"),
    ("name not UTF-8", HEAD + i32(1) + name(b"a\xffb") + PAD, 17, "name is not valid UTF-8"),
    ("string value too long", HEAD + i32(1) + name("k") + b"\x0a\x01" + i32(50) + b"abc", 23, "needs 50 bytes, 3 left"),
    ("duplicate declaration", HEAD + i32(0) + i32(0) + i32(2) + name("u") + b"\x0a\x00" + name("u") + b"\x0a\x00",
     27, "'u' is declared twice"),
    ("columns without Name", HEAD + i32(0) + i32(1) + i32(1) + name("DataType") + b"\x0c\x00", 12,
     "no 'Name' column property"),
    ("Name declared as Int", HEAD + i32(0) + i32(1) + i32(2) + name("Name") + b"\x02\x00" + name("DataType")
     + b"\x0c\x00", 12, "declared as Int, not String"),
    ("DataType 0x0B", HEAD + metadata_body([("a", 0x0B)]) + marker(5), 78, "'DataType' 0B is not a one-byte"),
    ("DataType two bytes", HEAD + metadata_body([("a", 2)])[:-5] + name(b"\x02\x02") + marker(5), 74,
     "'DataType' 02 02 is not a one-byte"),
    ("column without Name value", HEAD + metadata_body([("a", 2)])[:-12] + b"\x00" + metadata_body([("a", 2)])[-6:]
     + marker(5), 67, "column 0 has no 'Name'"),
    ("column without DataType value", HEAD + metadata_body([("a", 2)])[:-6] + b"\x00" + marker(5), 73,
     "column 0 has no 'DataType'"),
    ("too few column slices", HEAD + META_INT + marker(3) + i32(0) + marker(5), SLICE_AT + 3,
     "0 column slices, but the table has 1 columns"),
    ("column slice marker missing", HEAD + META_INT + marker(3) + i32(1) + marker(3), SLICE_AT + 9,
     "table slice 0, column 0: expected a ColumnSlice section, found TableSlice"),
    ("unknown encoding", one_column(h("04 02 00 00 00 00") + i32(0)), VALUES_AT, "unknown array encoding 4"),
    ("values of the wrong type", one_column(plain(3, [1]) + i32(0)), VALUES_AT + 1,
     "values are Long, but the column is declared Int"),
    ("element count beyond the data", one_column(h("01 02 FF FF FF 7F 01 00 00 00")), VALUES_AT + 6,
     "2147483647 Int values need 8589934588 bytes"),
    ("negative element count", one_column(h("01 02 FF FF FF FF")), VALUES_AT + 2, "element count -1 is negative"),
    ("bool element 2", one_column(h("01 01 02 00 00 00 01 02") + i32(0), vt=1), VALUES_AT + 7, "Bool byte 0x02"),
    ("string count above total", one_column(h("01 0A 05 00 00 00 02 00 00 00 01 61") + i32(0), vt=0x0A),
     VALUES_AT + 6, "5 items cannot fit in a byte total of 2"),
    ("string past its total", one_column(h("01 0A 01 00 00 00 02 00 00 00 05 61") + i32(0), vt=0x0A),
     VALUES_AT + 12, "item 0 runs past the byte total 2"),
    ("first of two strings past its total", one_column(h("01 0A 02 00 00 00 03 00 00 00 05 61 62") + i32(0),
                                                        vt=0x0A), VALUES_AT + 13, "item 0 runs past the byte total 3"),
    ("strings of one length, second not UTF-8",
     one_column(h("01 0A 02 00 00 00 06 00 00 00 02 C3 A9 02 C3 28") + i32(0), vt=0x0A), VALUES_AT + 14,
     "item 1 is not valid UTF-8"),
    ("string total larger than items", one_column(h("01 0A 01 00 00 00 03 00 00 00 01 61 62") + i32(0), vt=0x0A),
     VALUES_AT + 12, "items end after 2 bytes but the byte total is 3"),
    ("second string missing", one_column(h("01 0A 02 00 00 00 02 00 00 00 01 61") + i32(0), vt=0x0A),
     VALUES_AT + 12, "item 1 starts past the byte total 2"),
    ("string not UTF-8", one_column(h("01 0A 01 00 00 00 03 00 00 00 02 C3 28") + i32(0), vt=0x0A),
     VALUES_AT + 11, "item 0 is not valid UTF-8"),
    ("packed length of 6 bytes", one_column(h("01 0C 01 00 00 00 06 00 00 00 80 80 80 80 80 01") + i32(0), vt=0x0C),
     VALUES_AT + 10, "packed length is longer than 5 bytes"),
    ("packed length above 2**31-1", one_column(h("01 0C 01 00 00 00 05 00 00 00 FF FF FF FF 0F") + i32(0), vt=0x0C),
     VALUES_AT + 10, "packed length 4294967295 exceeds 2147483647"),
    ("redundant packed length byte", one_column(h("01 0C 01 00 00 00 03 00 00 00 81 00 61") + i32(0), vt=0x0C),
     VALUES_AT + 10, "redundant zero byte"),
    ("packed length cut off", one_column(h("01 0C 01 00 00 00 01 00 00 00 81") + i32(0), vt=0x0C),
     VALUES_AT + 10, "packed length runs past the byte total"),
    ("bit array of type Int", one_column(h("03 02 01 00 00 00 80") + i32(0), vt=1), VALUES_AT + 1,
     "a bit array has the type id 0x01, found 0x02"),
    ("bit array padding set", one_column(h("03 01 09 00 00 00 B0 81") + i32(0), vt=1), VALUES_AT + 7,
     "unused low bits of the last byte are not zero"),
    ("bit array cut short", one_column(h("03 01 09 00 00 00 B0"), vt=1, end=False), VALUES_AT + 6,
     "needs 2 bytes, 1 left"),
    ("run lengths and values differ", one_column(h("02 02 03 00 00 00 02 00 00 00 00 01 01 00 00 00 07 00 00 00")
                                                 + i32(0)), VALUES_AT + 12, "1 values for 2 run-length bytes"),
    ("run-length total wrong", one_column(h("02 02 05 00 00 00 02 00 00 00 02 00 02 00 00 00 07 00 00 00 09 00 00 00")
                                          + i32(0)), VALUES_AT + 2, "total count 5 differs from the 4 elements"),
    ("run-length bytes beyond the data", one_column(h("02 02 05 00 00 00 FF FF FF 7F 00")), VALUES_AT + 10,
     "needs 2147483647 bytes"),
    ("IsInvalid of the wrong length", one_column(plain(2, [1]) + i32(1) + name("IsInvalid") + bit_array([0, 0])),
     VALUES_AT + 10 + 4 + 13, "'IsInvalid' has 2 elements for 1 rows"),
    ("ErrorCode of the wrong length", one_column(plain(2, [1]) + i32(1) + name("ErrorCode") + plain(2, [1, 2])),
     VALUES_AT + 10 + 4 + 13, "'ErrorCode' has 2 elements for 1 rows"),
    ("property count beyond the data", one_column(plain(2, [1]) + i32(3), end=False), VALUES_AT + 14,
     "truncated property 0 name length: needs 4 bytes, 0 left"),
    ("negative property count", one_column(plain(2, [1]) + i32(-3)), VALUES_AT + 10, "property count -3 is negative"),
]


@pytest.mark.parametrize("data, offset, text", [c[1:] for c in MALFORMED], ids=[c[0] for c in MALFORMED])
def test_malformed_files_are_rejected_with_offset(data, offset, text):
    with pytest.raises(TavoFormatError) as info:
        read_tavo(data)
    assert text in str(info.value)
    assert info.value.offset == offset, str(info.value)
    assert str(info.value).startswith(f"invalid TAVO file at byte {offset}: ")
    assert isinstance(info.value, ValueError)


def test_format_error_survives_pickling():
    with pytest.raises(TavoFormatError) as info:
        read_tavo(WHOLE_FILE[:50])
    again = pickle.loads(pickle.dumps(info.value))
    assert (type(again), str(again), again.offset, again.reason) == \
           (TavoFormatError, str(info.value), info.value.offset, info.value.reason)


def test_rows_differ_between_columns_of_a_slice():
    meta = metadata_body([("a", 2), ("b", 2)])
    bad = table_slice(column_slice(plain(2, [1, 2])), column_slice(plain(2, [1])))
    with pytest.raises(TavoFormatError, match="table slice 0, column 1: 1 values, but column 0 of this slice has 2"):
        read_tavo(tavo_file(meta, bad))


HUGE_COUNTS = r"""
import resource, sys
import pytavo

with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * resource.getpagesize()
# Room for the interpreter as it is and 256 MB more: any allocation sized by
# one of the counts below (2**31 items) would fail with MemoryError.
resource.setrlimit(resource.RLIMIT_AS, (mapped + (256 << 20),) * 2)
for hexdata in sys.argv[1:]:
    try:
        pytavo.read_tavo(bytes.fromhex(hexdata))
    except pytavo.TavoFormatError as e:
        print(e.offset)
"""


def test_huge_counts_allocate_nothing_before_they_are_checked():
    import subprocess
    import sys

    cases = [
        one_column(h("01 0A FF FF FF 7F FF FF FF 7F"), vt=0x0A),
        one_column(h("01 0D FF FF FF 7F 00"), vt=0x0D),
        one_column(h("03 01 FF FF FF 7F 00"), vt=1),
        one_column(h("02 02 FF FF FF 7F FF FF FF 7F"), vt=2),
        one_column(h("02 0D FF FF FF 7F 04 00 00 00 FF FF FF FF FF FF FF 7F"), vt=0x0D),
        HEAD + i32(0) + i32(2**31 - 1) + i32(2**31 - 1),
        HEAD + i32(2**31 - 1),
    ]
    out = subprocess.run([sys.executable, "-c", HUGE_COUNTS, *(c.hex() for c in cases)],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert len(out.stdout.split()) == len(cases), out.stdout


# --------------------------------------------------------------------------
# Corrupted copies of real files: only TavoFormatError, never another error,
# and the same verdict and values as the independent decoder

HANDMADE = tavo_file(
    metadata_body([("b", 1), ("s", 0x0A), ("o", 0x0D), ("x", 0x0C)], extra_decls=[("unit", 0x0A, "m")],
                  extra_values=[["a"], [None], ["c"], ["d"]]),
    table_slice(
        column_slice(bit_array([1, 0, 1]), [("HasReplacedValue", bit_array([0, 1, 0]))]),
        column_slice(plain(0x0A, ["é", "", "x" * 130]), [("IsInvalid", bit_array([0, 1, 0]))]),
        column_slice(run_length(0x0D, [2], [OPAQUE]), [("ErrorCode", plain(3, [1, 2, 3]))]),
        column_slice(run_length(0x0C, [0, 1], [b"\x00", b"\xff\xfe"]), [("p", plain(5, [1.5]))]),
    ),
)


def real_outputs() -> list[bytes]:
    csv = (
        b"id,name,score,flag,big,empty\n"
        b"1,alpha,1.5,true,9000000000,\n"
        b"2,\"b,eta\",-0,FALSE,1,\n"
        b"x,\xc3\xa9t\xc3\xa9,nan,maybe,2,\n"
        b"4,,1e400,true,,z\n"
    )
    return [
        pytavo.csv_to_tavo(csv, chunk_size=2, sample_rows=2),
        pytavo.csv_to_tavo(csv),
        pytavo.csv_to_tavo(b""),
        WHOLE_FILE,
        HANDMADE,
    ]


def read_or_reject(data: bytes) -> bool:
    """Whether the file is read. The native reader and the independent
    decoder must agree: on the whole table where it is read, and on refusing
    it, at a byte of the file, where it is not."""
    try:
        table = read_tavo(data)
    except TavoFormatError as error:
        assert 0 <= error.offset <= len(data) and error.reason
        with pytest.raises(DecodeError):
            decode(data)
        return False
    assert table_view(table) == decode(data)
    return True


def test_handmade_fixture_reads():
    t = read_tavo(HANDMADE)
    b, s, o, x = t.columns
    assert b.to_pylist() == [True, False, True] and b.replaced == b"\x00\x01\x00"
    assert s.to_pylist() == ["é", None, "x" * 130]
    assert o.to_pylist() == [OPAQUE] * 3 and o.error_codes == [1, 2, 3]
    assert x.to_pylist() == [b"\x00", b"\xff\xfe", b"\xff\xfe"]
    assert x.slice_properties[0][0].values == [1.5]
    assert [c.properties["unit"] for c in t.columns] == ["a", "m", "c", "d"]


def test_every_truncation_is_rejected():
    for data in real_outputs():
        read_tavo(data)
        for cut in range(len(data)):
            with pytest.raises(TavoFormatError):
                read_tavo(data[:cut])


def test_flipped_bytes_are_read_or_rejected_cleanly():
    outcomes = {True: 0, False: 0}
    for data in real_outputs():
        assert read_or_reject(data)
        for i in range(len(data)):
            for mask in (0x01, 0x80, 0xFF, 0x7F):
                corrupt = bytearray(data)
                corrupt[i] ^= mask
                outcomes[read_or_reject(bytes(corrupt))] += 1
            for value in (0x00, 0x0B, 0x80):
                corrupt = bytearray(data)
                corrupt[i] = value
                outcomes[read_or_reject(bytes(corrupt))] += 1
    # Both happen often, so the values of read files are compared too.
    assert outcomes[True] > 500 and outcomes[False] > 500, outcomes


# --------------------------------------------------------------------------
# Optional conversions


@pytest.mark.interop
def test_to_numpy_masks_invalid_cells():
    import numpy as np

    body = h("01 00 00 00 91 4C 04 01 02 02 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00"
             "09 00 00 00 49 73 49 6E 76 61 6C 69 64 03 01 02 00 00 00 40")
    t = read_tavo(tavo_file(metadata_body([("a", 2)]), marker(3) + body))
    arr = t.to_numpy()["a"]
    assert arr.dtype == np.int32 and arr.mask.tolist() == [False, True] and arr[0] == 1
    b = read_tavo(one_column(bit_array([1, 0]) + i32(0), vt=1)).columns[0].to_numpy(masked=False)
    assert b.dtype == np.bool_ and b.tolist() == [True, False]
    s = read_tavo(one_column(plain(0x0A, ["p", "q"]) + i32(0), vt=0x0A)).columns[0].to_numpy(masked=False)
    assert s.dtype == object and s.tolist() == ["p", "q"]


@pytest.mark.interop
@pytest.mark.parametrize("with_numpy", [True, False], ids=["numpy", "without-numpy"])
def test_to_arrow_types_and_nulls(with_numpy, monkeypatch):
    import pyarrow as pa

    if not with_numpy:
        # What a user without numpy gets: to_arrow's import of it fails.
        monkeypatch.setitem(sys.modules, "numpy", None)
    body = h("01 00 00 00 91 4C 04 01 02 02 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00"
             "09 00 00 00 49 73 49 6E 76 61 6C 69 64 03 01 02 00 00 00 40")
    table = read_tavo(tavo_file(metadata_body([("a", 2)]), marker(3) + body)).to_arrow()
    assert table.schema.field("a").type == pa.int32()
    assert table.column("a").to_pylist() == [1, None]
    t = read_tavo(HANDMADE).to_arrow()
    assert [f.type for f in t.schema] == [pa.bool_(), pa.string(), pa.binary(16), pa.binary()]
    assert t.column("s").to_pylist() == ["é", None, "x" * 130]
    assert t.column("b").to_pylist() == [True, False, True]
