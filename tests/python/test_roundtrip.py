"""Round trips: generated tables -> CSV text -> csv_to_tavo -> read_tavo.

The expected result of each conversion comes from a small model of the
conversion rules written here (cell text forms, type inference from the
sampled rows, invalid cells and their placeholders, chunking), independent of
the converter's code.  Doubles are compared by their bits, so NaN payloads,
signs of NaN and negative zero are checked, and strings byte for byte.
"""

from __future__ import annotations

import math
import re
import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from pytavo import csv_to_tavo, read_tavo
from pytavo.reader import ValueType

# --------------------------------------------------------------------------
# The conversion rules, as a model

WHITE_SPACE = "\t\n\v\f\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"
INTEGER = re.compile(r"[+-]?[0-9]+")
DECIMAL = re.compile(r"([+-]?)(?:(inf|infinity|nan)|([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)",
                     re.IGNORECASE | re.ASCII)
INT32 = (-(2**31), 2**31 - 1)
INT64 = (-(2**63), 2**63 - 1)
NAN = struct.pack("<Q", 0x7FF8000000000000)
NEG_NAN = struct.pack("<Q", 0xFFF8000000000000)


def parse_bool(cell: str) -> bool | None:
    text = cell.strip(WHITE_SPACE)
    lowered = "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)
    return {"true": True, "false": False}.get(lowered)


def parse_int(cell: str, bounds: tuple[int, int]) -> int | None:
    if not INTEGER.fullmatch(cell):
        return None
    value = int(cell)
    return value if bounds[0] <= value <= bounds[1] else None


def parse_double_bits(cell: str) -> bytes | None:
    """The eight bytes of the double a decimal text denotes, or None."""
    m = DECIMAL.fullmatch(cell)
    if m is None:
        return None
    sign, word = m.group(1), m.group(2)
    if word is not None:
        if word.lower() == "nan":
            return NEG_NAN if sign == "-" else NAN
        return struct.pack("<d", -math.inf if sign == "-" else math.inf)
    # Python's float() rounds decimal text correctly; the exponent is
    # clamped first so that very long exponents stay cheap to evaluate.
    text = cell
    if m.group(4):
        exp = int(m.group(4)[1:])
        text = cell[: m.start(4)] + "e" + str(max(-100000, min(100000, exp)))
    return struct.pack("<d", float(text))


def infer(cells: list[str]) -> ValueType:
    candidates = [c for c in cells if c]
    if not candidates:
        return ValueType.String
    if all(parse_bool(c) is not None for c in candidates):
        return ValueType.Bool
    if all(parse_int(c, INT32) is not None for c in candidates):
        return ValueType.Int
    if all(parse_int(c, INT64) is not None for c in candidates):
        return ValueType.Long
    if all(parse_double_bits(c) is not None for c in candidates):
        return ValueType.Double
    return ValueType.String


def convert_cell(cell: str, vt: ValueType):
    """(element, valid) of one cell in a column of type vt."""
    if vt is ValueType.Bool:
        b = parse_bool(cell)
        return (False, False) if b is None else (b, True)
    if vt in (ValueType.Int, ValueType.Long):
        v = parse_int(cell, INT32 if vt is ValueType.Int else INT64)
        return (0, False) if v is None else (v, True)
    if vt is ValueType.Double:
        bits = parse_double_bits(cell)
        return (struct.pack("<d", 0.0), False) if bits is None else (bits, True)
    return cell, cell != ""


def expected_table(names: list[str], rows: list[list[str]], chunk_size: int, sample_rows: int):
    width = len(names)
    normalised = [(row + [""] * width)[:width] for row in rows]
    sample = normalised[:sample_rows]
    types = [infer([r[j] for r in sample]) for j in range(width)]
    columns = []
    for j, vt in enumerate(types):
        converted = [convert_cell(r[j], vt) for r in normalised]
        columns.append(([v for v, _ in converted], [ok for _, ok in converted]))
    n = len(normalised)
    slices = [min(chunk_size, n - i) for i in range(0, n, chunk_size)]
    return types, columns, slices


def assert_matches(data: bytes, names, rows, chunk_size, sample_rows):
    types, columns, slices = expected_table(names, rows, chunk_size, sample_rows)
    t = read_tavo(data)
    assert t.column_names == names
    assert [c.value_type for c in t.columns] == types
    assert list(t.slice_row_counts) == slices
    assert t.get_metadata("TableColumns") == len(names)
    for col, (values, valid) in zip(t.columns, columns, strict=True):
        assert list(col.valid) == [int(ok) for ok in valid], col.name
        if col.value_type is ValueType.Double:
            assert col.values.tobytes() == b"".join(values), col.name
        else:
            assert list(col.values) == values, col.name
        if col.value_type is ValueType.String:
            assert [v.encode() for v in col.values] == [v.encode() for v in values]


# --------------------------------------------------------------------------
# CSV text


def csv_field(text: str, force_quotes: bool) -> str:
    if force_quotes or any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def csv_record(fields: list[str], quote_flags: list[bool]) -> str:
    line = ",".join(csv_field(f, q) for f, q in zip(fields, quote_flags, strict=True))
    # An empty line is no record: a lone empty field must be quoted.
    return line or '""'


# --------------------------------------------------------------------------
# Strategies

bool_texts = st.sampled_from(["true", "false", "TRUE", "False", "tRuE", " true", "false\t", "\xa0true\u3000",
                              "\u2028FALSE "])
int32_texts = st.one_of(
    st.integers(*INT32).map(str),
    st.integers(0, 999).map(lambda v: f"+{v}"),
    st.integers(0, 99).map(lambda v: f"00{v}"),
    st.sampled_from(["-0", "2147483647", "-2147483648"]),
)
int64_texts = st.one_of(
    st.integers(*INT64).map(str),
    st.sampled_from(["2147483648", "-2147483649", "9223372036854775807", "-9223372036854775808"]),
)
decimal_texts = st.one_of(
    st.floats(allow_nan=False, allow_infinity=False).map(repr),
    st.floats(width=32, allow_nan=False, allow_infinity=False).map(lambda f: f"{f:.6e}"),
    st.builds(lambda s, a, b, e: f"{s}{a}.{b}{e}", st.sampled_from(["", "+", "-"]),
              st.integers(0, 10**20).map(str), st.integers(0, 10**30).map(str),
              st.sampled_from(["", "e5", "E-05", "e+300", "e-330", "e400"])),
    st.sampled_from(["-0", "-0.0", "nan", "NaN", "-nan", "+nan", "inf", "-INF", "Infinity", "-infinity",
                     ".5", "5.", "1e400", "-1e400", "1e-400", "-1e-400", "9223372036854775808",
                     "1" * 40 + "e-40", "0." + "0" * 30 + "1", "1e" + "9" * 25, "4.9406564584124654e-324",
                     "2.4703282292062327e-324", "2.4703282292062328e-324", "1.7976931348623157e308"]),
)
junk_texts = st.sampled_from([" 5", "5 ", "1,5", "1_000", "0x10", "1e", "1e+", "e5", "+", "-", "+-5", "--5", "5-",
                              "nan(1)", "infinit", "in", ".", "1.5.2", "yes", "no", "1", "0", "t", "\u0665",
                              "  ", "\t", "\x1ctrue", "true\u200b", "ｔｒｕｅ", "\u0130nf"])
string_texts = st.text(st.characters(codec="utf-8"), max_size=12)
KINDS = {
    "bool": bool_texts,
    "int32": int32_texts,
    "int64": st.one_of(int32_texts, int64_texts),
    "decimal": st.one_of(int32_texts, decimal_texts),
    "string": string_texts,
    "mixed": st.one_of(bool_texts, int32_texts, int64_texts, decimal_texts, junk_texts, string_texts),
}


@st.composite
def tables(draw):
    width = draw(st.integers(1, 5))
    names = draw(st.lists(string_texts, min_size=width, max_size=width))
    kinds = draw(st.lists(st.sampled_from(sorted(KINDS)), min_size=width, max_size=width))
    n = draw(st.integers(0, 30))
    rows = []
    for _ in range(n):
        row = []
        for kind in kinds:
            # Cells that do not fit the column's kind show up now and then.
            strategy = st.one_of(st.just(""), KINDS[kind], junk_texts) if draw(st.integers(0, 9)) == 0 \
                else KINDS[kind]
            row.append(draw(strategy))
        shape = draw(st.integers(0, 9))
        if shape == 0 and width > 1:
            row = row[: draw(st.integers(1, width - 1))]  # a short record
        elif shape == 1:
            row = row + draw(st.lists(string_texts, min_size=1, max_size=2))  # a long record
        rows.append(row)
    return names, rows


@st.composite
def documents(draw):
    names, rows = draw(tables())
    terminator = draw(st.sampled_from(["\n", "\r\n", "\r"]))
    records = [csv_record(r, draw(st.lists(st.booleans(), min_size=len(r), max_size=len(r))))
               for r in [names, *rows]]
    text = terminator.join(records)
    if draw(st.booleans()):
        text += terminator
    # A byte-order mark at the start is skipped, so a first name that begins
    # with U+FEFF needs one in front of it.
    with_bom = text.startswith("\ufeff") or draw(st.integers(0, 4)) == 0
    return (b"\xef\xbb\xbf" if with_bom else b"") + text.encode("utf-8"), names, rows


PROPERTY = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@PROPERTY
@given(doc=documents(), chunk_size=st.integers(1, 8), sample_rows=st.integers(0, 35))
def test_round_trip_gives_the_values_of_the_conversion_rules(doc, chunk_size, sample_rows):
    data, names, rows = doc
    out = csv_to_tavo(data, chunk_size=chunk_size, sample_rows=sample_rows)
    assert_matches(out, names, rows, chunk_size, sample_rows)


@PROPERTY
@given(doc=documents())
def test_round_trip_with_default_arguments(doc):
    data, names, rows = doc
    assert_matches(csv_to_tavo(data), names, rows, 10000, 1000)


# --------------------------------------------------------------------------
# Examples that pin down single rules

def bits(col) -> list[str]:
    return [col.values.tobytes()[i:i + 8][::-1].hex().upper() for i in range(0, len(col.values) * 8, 8)]


def test_double_bits_of_special_texts():
    cells = ["-0", "0", "nan", "-nan", "NaN", "inf", "-Infinity", "1e400", "-1e-400", "5e-324", "1.5"]
    col = read_tavo(csv_to_tavo(("d\n" + "\n".join(cells) + "\n").encode())).columns[0]
    assert col.value_type is ValueType.Double and col.invalid_count == 0
    assert bits(col) == [
        "8000000000000000", "0000000000000000", "7FF8000000000000", "FFF8000000000000", "7FF8000000000000",
        "7FF0000000000000", "FFF0000000000000", "7FF0000000000000", "8000000000000000", "0000000000000001",
        "3FF8000000000000",
    ]


@pytest.mark.parametrize("cells, sample_rows, vt, values, valid", [
    (["3000000000", " 5", "5.0", "abc", "", "+5", "-0", "007"], 0, ValueType.String,
     ["3000000000", " 5", "5.0", "abc", "", "+5", "-0", "007"], [1, 1, 1, 1, 0, 1, 1, 1]),
    (["1", "3000000000", " 5", "5.0", "abc", "", "+5", "-0", "007"], 1, ValueType.Int,
     [1, 0, 0, 0, 0, 0, 5, 0, 7], [1, 0, 0, 0, 0, 0, 1, 1, 1]),
    (["1", "9223372036854775808", "-9223372036854775808"], 1, ValueType.Int, [1, 0, 0], [1, 0, 0]),
    (["2147483648", "9223372036854775808", "-9223372036854775808"], 1, ValueType.Long,
     [2147483648, 0, -(2**63)], [1, 0, 1]),
    ([" TRUE ", "False", "yes", "1", ""], 2, ValueType.Bool, [True, False, False, False, False], [1, 1, 0, 0, 0]),
    (["1.5", "abc", "", "1e400"], 1, ValueType.Double, [1.5, 0.0, 0.0, math.inf], [1, 0, 0, 1]),
    (["", "  ", "x"], 1, ValueType.String, ["", "  ", "x"], [0, 1, 1]),
])
def test_cells_that_do_not_fit_become_invalid(cells, sample_rows, vt, values, valid):
    doc = "c\n" + "\n".join(f'"{c}"' if c == "" else c for c in cells) + "\n"
    col = read_tavo(csv_to_tavo(doc.encode(), sample_rows=sample_rows)).columns[0]
    assert col.value_type is vt
    assert list(col.values) == values
    assert list(col.valid) == valid
    assert col.to_pylist() == [v if ok else None for v, ok in zip(values, valid, strict=True)]


@pytest.mark.parametrize("rows, chunk_size, sample_rows, slices", [
    (25, 10, 1000, (10, 10, 5)),
    (20, 10, 1000, (10, 10)),
    (1, 10, 1000, (1,)),
    (25, 10, 30, (10, 10, 5)),
    (0, 10, 1000, ()),
    (7, 1, 0, (1,) * 7),
])
def test_chunk_boundaries(rows, chunk_size, sample_rows, slices):
    doc = "n,s\n" + "".join(f"{i},r{i}\n" for i in range(rows))
    t = read_tavo(csv_to_tavo(doc.encode(), chunk_size=chunk_size, sample_rows=sample_rows))
    assert t.slice_row_counts == slices
    n = t["n"]
    assert n.value_type is (ValueType.Int if sample_rows and rows else ValueType.String)
    assert [str(v) for v in n.values] == [str(i) for i in range(rows)]
    assert list(t["s"].values) == [f"r{i}" for i in range(rows)]


def test_invalid_flags_are_kept_per_slice():
    doc = b"n\n1\nx\n3\n4\ny\n6\n7\n"
    col = read_tavo(csv_to_tavo(doc, chunk_size=3, sample_rows=1)).columns[0]
    assert col.to_pylist() == [1, None, 3, 4, None, 6, 7]


def test_short_and_long_records_bom_and_line_ends():
    doc = b"\xef\xbb\xbfa,b\r\n1\r\n2,3,4\r\r\n\n5,6"
    t = read_tavo(csv_to_tavo(doc))
    assert t.column_names == ["a", "b"]
    assert t["a"].to_pylist() == [1, 2, 5]
    assert t["b"].to_pylist() == [None, 3, 6]


def test_strings_are_kept_byte_for_byte():
    cells = ["é", "日本語", "😀", " padded ", 'say "hi"', "a,b", "line\nbreak", "cr\rlf", "\x00", "x" * 300]
    doc = "s\n" + "\n".join(csv_field(c, False) for c in cells) + "\n"
    col = read_tavo(csv_to_tavo(doc.encode())).columns[0]
    assert col.value_type is ValueType.String
    assert [v.encode() for v in col.values] == [c.encode() for c in cells]


def test_header_names_and_empty_documents():
    t = read_tavo(csv_to_tavo(b' x ,"a,b",,x\n'))
    assert t.column_names == [" x ", "a,b", "", "x"] and t.num_rows == 0
    assert [c.value_type for c in t.columns] == [ValueType.String] * 4
    for doc in (b"", b"\n\n", b"\xef\xbb\xbf"):
        empty = read_tavo(csv_to_tavo(doc))
        assert (empty.num_columns, empty.num_slices, empty.get_metadata("TableColumns")) == (0, 0, 0)
