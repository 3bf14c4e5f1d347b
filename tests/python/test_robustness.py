"""Hostile documents and concurrent use of ``csv_to_tavo``.

Every hostile document has one exact expected outcome: either the precise
``ValueError`` message, or an output that ``pytavo.reader`` reads back (it
checks the structure strictly) with the expected schema and cells, or, where
the table is too wide to read back quickly, the exact expected bytes.
"""

from __future__ import annotations

import gc
import os
import struct
import subprocess
import sys
import threading
import tracemalloc

import pytest

import pytavo
from pytavo.reader import ValueType, read_tavo

S, I, L, D, B = ValueType.String, ValueType.Int, ValueType.Long, ValueType.Double, ValueType.Bool  # noqa: E741 - the tables' short names


def utf8_error(record: int, line: int, byte: int, field: int, index: int) -> str:
    return (
        f"CSV parse error: record {record} (line {line}, field: {field}, byte: {byte}): "
        f"invalid utf-8: invalid UTF-8 in field {field} near byte index {index}"
    )


def header_error(field: int, index: int) -> str:
    return "CSV header error: " + utf8_error(0, 1, 0, field, index)


def row_error(record: int, line: int, byte: int, field: int, index: int) -> str:
    return "CSV parse error: " + utf8_error(record, line, byte, field, index)


# ---------------------------------------------------------------------------
# Exact files

FILE_HEAD = bytes.fromhex("914C01 0100 914C02")
TABLE_END = bytes.fromhex("914C05")


def i32(n: int) -> bytes:
    return struct.pack("<i", n)


def column_entry(name: bytes, vt: int) -> bytes:
    """One column's "Name" and "DataType" values in the table metadata."""
    return b"\x01" + i32(len(name)) + name + b"\x01" + i32(1) + bytes([vt])


def metadata_body(count: int, column_entries: bytes) -> bytes:
    """The table-metadata body of a converted table of `count` columns."""
    out = [i32(1), i32(12), b"TableColumns", b"\x02\x01", i32(count), b"\x00", i32(count)]
    if count:
        out += [i32(2), i32(4), b"Name\x0a\x00", i32(8), b"DataType\x0c\x00"]
    else:
        out.append(i32(0))
    return b"".join(out) + column_entries


EMPTY_FILE = FILE_HEAD + metadata_body(0, b"") + TABLE_END


def test_empty_table_file_is_the_known_one():
    assert len(EMPTY_FILE) == 5 + 3 + 35 + 3


@pytest.mark.parametrize(
    "doc",
    [b"", b"\xef\xbb\xbf", b"\n", b"\r", b"\r\n\r\n\n\r", b"\xef\xbb\xbf\n\n"],
    ids=["zero-bytes", "bom-only", "lf", "cr", "empty-lines", "bom-then-empty-lines"],
)
def test_documents_without_records_give_the_empty_table(doc):
    assert pytavo.csv_to_tavo(doc) == EMPTY_FILE


def test_bom_before_header_is_not_part_of_the_name():
    # The 106-byte file of a one-column table holding the Int 1.
    expected = bytes.fromhex(
        "914C0101 00914C02 01000000 0C000000 5461626C65436F6C756D6E73 0201 01000000 00"
        "01000000 02000000 04000000 4E616D65 0A00 08000000 4461746154797065 0C00"
        "01 01000000 61 01 01000000 02"
        "914C03 01000000 914C04 0102 01000000 01000000 00000000 914C05"
    )
    assert len(expected) == 106
    assert pytavo.csv_to_tavo(b"\xef\xbb\xbfa\n1\n") == expected
    assert pytavo.csv_to_tavo(b"a\n1\n") == expected


def test_header_of_a_million_commas():
    n = 1_000_001  # a million commas separate a million and one empty names
    doc = b"," * (n - 1) + b"\n1\n"
    # Column 0 holds the Int 1; every other column has only an empty cell, so
    # it is a String column whose one value is invalid.
    first = b"\x91\x4c\x04" + b"\x01\x02" + i32(1) + i32(1) + i32(0)
    other = (
        b"\x91\x4c\x04" + b"\x01\x0a" + i32(1) + i32(1) + b"\x00" + i32(1)
        + i32(9) + b"IsInvalid" + b"\x03\x01" + i32(1) + b"\x80"
    )
    expected = b"".join(
        [FILE_HEAD, metadata_body(n, column_entry(b"", 2) + column_entry(b"", 10) * (n - 1)),
         b"\x91\x4c\x03", i32(n), first,
         other * (n - 1), TABLE_END]
    )
    assert pytavo.csv_to_tavo(doc) == expected
    # Without data rows, only the metadata remains.
    assert pytavo.csv_to_tavo(b"," * (n - 1)) == FILE_HEAD + metadata_body(n, column_entry(b"", 10) * n) + TABLE_END


# ---------------------------------------------------------------------------
# Documents that convert: schema and cells read back

def ragged_rows() -> tuple[bytes, list[list[object]]]:
    """Records of 1 to 4,000 fields under a header of three."""
    lines = [b"a,b,c"]
    rows: list[list[str]] = []
    for n in [1, 2, 3, 4, 4000, 1, 7, 3, 2, 1, 1500]:
        fields = [str(n * 10 + k) for k in range(n)]
        lines.append(",".join(fields).encode())
        rows.append(fields)
    lines += [b",", b"," * 18, b"", b"5"]  # the empty line gives no record
    rows += [["", ""], [""] * 19, ["5"]]
    cells = [[(int(r[c]) if c < len(r) and r[c] else None) for r in rows] for c in range(3)]
    return b"\n".join(lines) + b"\n", cells


RAGGED_DOC, RAGGED_CELLS = ragged_rows()

WIDE = 5000
WIDE_DOC = (
    ",".join(f"c{i}" for i in range(WIDE)) + "\n"
    + "\n".join(",".join(str(r * WIDE + i) for i in range(WIDE)) for r in range(3))
).encode()

SEAM_TEXT = "\U0001F600" * 40_000 + "\u00e9" * 33_000  # multi-byte characters across many 64 KiB seams

CONVERTING = [
    # id, document, arguments, schema, cells per column (None marks an invalid cell)
    ("nul-bytes", b"a\x00b,c\n\x00,x\x00y\n\x00\x00,1\n", {},
     [("a\x00b", S), ("c", S)], [["\x00", "\x00\x00"], ["x\x00y", "1"]]),
    ("lone-cr", b"a,b\r1,2\r\r3,4", {}, [("a", I), ("b", I)], [[1, 3], [2, 4]]),
    ("lone-cr-inside-quotes", b'a,b\r"x\ry",2\r', {}, [("a", S), ("b", I)], [["x\ry"], [2]]),
    ("mixed-line-ends", b"a\r\n1\n2\r3\r\n\n4", {}, [("a", I)], [[1, 2, 3, 4]]),
    ("fields-of-only-quotes", b'q,r\n"",x\n"""",x\n"""""",x\n"', {},
     [("q", S), ("r", S)], [[None, '"', '""', None], ["x", "x", "x", None]]),
    ("text-after-closing-quote", b'a\n"x"y"z\n"",""\n', {}, [("a", S)], [['xy"z', None]]),
    ("quote-inside-unquoted-field", b'a\nx"y""\n', {}, [("a", S)], [['x"y""']]),
    ("open-quote-swallows-the-rest", b'a,b\n"1,2\n3,4\n', {}, [("a", S), ("b", S)], [["1,2\n3,4\n"], [None]]),
    ("header-fields-kept-as-they-are", b' a ,,"x,y",a,a\n1,2,3,4,5\n', {},
     [(" a ", I), ("", I), ("x,y", I), ("a", I), ("a", I)], [[1], [2], [3], [4], [5]]),
    ("lines-of-spaces", b"   \n  \n", {}, [("   ", S)], [["  "]]),
    ("deeply-ragged-rows", RAGGED_DOC, {"chunk_size": 4}, [("a", I), ("b", I), ("c", I)], RAGGED_CELLS),
    ("thousands-of-columns", WIDE_DOC, {},
     [(f"c{i}", I) for i in range(WIDE)], [[r * WIDE + i for r in range(3)] for i in range(WIDE)]),
    ("one-field-of-16-mib", b"a\n" + b"x" * (16 << 20), {}, [("a", S)], [["x" * (16 << 20)]]),
    ("a-million-doubled-quotes", b'a\n"' + b'""' * 1_000_000 + b'"\n', {}, [("a", S)], [['"' * 1_000_000]]),
    ("multi-byte-across-window-seams", ("s\n" + SEAM_TEXT + "\n" + SEAM_TEXT).encode(), {},
     [("s", S)], [[SEAM_TEXT, SEAM_TEXT]]),
    ("invalid-cells-beyond-the-sample", b"n,b\n1,true\nx,maybe\n2147483648,\n", {"sample_rows": 1},
     [("n", I), ("b", B)], [[1, None, None], [True, None, None]]),
]


@pytest.mark.parametrize("doc,kwargs,schema,cells", [c[1:] for c in CONVERTING], ids=[c[0] for c in CONVERTING])
def test_hostile_document_converts(doc, kwargs, schema, cells):
    table = read_tavo(pytavo.csv_to_tavo(doc, **kwargs))
    assert table.schema == schema
    for column, expected in zip(table.columns, cells, strict=True):
        assert column.to_pylist() == expected, column.name
    rows = len(cells[0]) if cells else 0
    chunk = kwargs.get("chunk_size", 10000)
    assert table.slice_row_counts == tuple(min(chunk, rows - s) for s in range(0, rows, chunk))


# ---------------------------------------------------------------------------
# Documents that fail: the exact message

FAR = 200_000  # rows before the bad one, far beyond the sample of 10

FAILING = [
    # id, document, arguments, message
    ("header", b"a,\xff\n1,2\n", {}, header_error(1, 0)),
    ("header-after-bom", b"\xef\xbb\xbfab\xc3\n", {}, header_error(0, 2)),
    ("header-split-sequence-at-end", b"\xc3", {}, header_error(0, 0)),
    ("sampled-row", b"a,b\nx,\xff\n", {}, row_error(1, 2, 4, 1, 0)),
    ("row-after-the-sample", b"a\n1\n2\n\xfe\n", {"sample_rows": 1}, row_error(3, 4, 6, 0, 0)),
    ("far-beyond-the-sample", b"a\n" + b"123\n" * FAR + b"\x80\n", {"sample_rows": 10, "chunk_size": 1000},
     row_error(FAR + 1, FAR + 2, 2 + 4 * FAR, 0, 0)),
    ("far-beyond-the-sample-mid-field", b"x,y\n" + b"1,2\n" * FAR + b"1,ab\xc3\xa9\xc3\n", {"sample_rows": 10},
     row_error(FAR + 1, FAR + 2, 4 + 4 * FAR, 1, 4)),
    ("inside-a-quoted-field", b'a\n"ok,\n\xc3(x"\n', {}, row_error(1, 2, 2, 0, 4)),
    ("after-a-multi-line-quoted-field", b'a\n"1\n2\n3"\n\xff\n', {}, row_error(2, 5, 10, 0, 0)),
    ("after-a-closing-quote", b'a\n"ok"\xff\n', {}, row_error(1, 2, 2, 0, 2)),
    ("in-a-field-beyond-the-header", b"a\n1,\xff\n", {}, row_error(1, 2, 2, 1, 0)),
    ("split-sequence-at-end", b"a\nok\n\xe2\x82", {}, row_error(2, 3, 5, 0, 0)),
    ("split-four-byte-sequence-at-end", b"a\nok\nab\xf0\x9f\x98", {}, row_error(2, 3, 5, 0, 2)),
    ("split-sequence-at-end-of-open-quote", b'a\n"x\xf0\x9f', {}, row_error(1, 2, 2, 0, 1)),
    ("crlf-line-ends", b"a,b\r\n1,2\r\n3,\xff\r\n", {}, row_error(2, 3, 10, 1, 0)),
    ("bare-cr-line-ends", b"a\r1\r\xff\r", {}, row_error(2, 3, 4, 0, 0)),
    ("empty-lines-before-the-bad-row", b"a\n1\n\n\n\xff\n", {}, row_error(2, 3, 4, 0, 0)),
]

# Byte sequences that are not UTF-8, each placed after one valid byte of a data cell.
NOT_UTF8 = {
    "overlong-slash-2-bytes": b"\xc0\xaf",
    "overlong-nul": b"\xc0\x80",
    "overlong-c1": b"\xc1\xbf",
    "overlong-3-bytes": b"\xe0\x80\xaf",
    "overlong-4-bytes": b"\xf0\x80\x80\xaf",
    "surrogate-low-end": b"\xed\xa0\x80",
    "surrogate-high-end": b"\xed\xbf\xbf",
    "surrogate-pair-cesu": b"\xed\xa0\xbd\xed\xb8\x80",
    "above-u10ffff": b"\xf4\x90\x80\x80",
    "lead-f5": b"\xf5\x80\x80\x80",
    "byte-ff": b"\xff",
    "lone-continuation": b"\x80",
    "truncated-then-ascii": b"\xc3A",
}
FAILING += [(name, b"h\nx" + seq + b"\n", {}, row_error(1, 2, 2, 0, 1)) for name, seq in NOT_UTF8.items()]


@pytest.mark.parametrize("doc,kwargs,message", [c[1:] for c in FAILING], ids=[c[0] for c in FAILING])
def test_hostile_document_fails_with_its_message(doc, kwargs, message):
    with pytest.raises(ValueError) as caught:
        pytavo.csv_to_tavo(doc, **kwargs)
    assert type(caught.value) is ValueError
    assert caught.value.args == (message,)


def test_valid_neighbours_of_the_invalid_sequences_convert():
    # The largest and smallest code points around each excluded range.
    cells = ["\u007f", "\u0080", "\u07ff", "\u0800", "\ud7ff", "\ue000", "\uffff", "\U00010000", "\U0010ffff"]
    doc = ("h\n" + "\n".join("x" + c for c in cells) + "\n").encode()
    assert read_tavo(pytavo.csv_to_tavo(doc)).column(0).to_pylist() == ["x" + c for c in cells]


def test_argument_check_comes_before_reading():
    with pytest.raises(ValueError) as caught:
        pytavo.csv_to_tavo(b"a,\xff\n", chunk_size=0)
    assert caught.value.args == ("chunk_size must be at least 1",)


def test_failure_leaves_nothing_behind():
    good = b"a,b\n1,x\n2,y\n"
    expected = pytavo.csv_to_tavo(good)
    for bad in (b"a\n" + b"1\n" * 5000 + b"\xff", b"\xff", b"a\n\xed\xa0\x80"):
        with pytest.raises(ValueError):
            pytavo.csv_to_tavo(bad, chunk_size=7)
        assert pytavo.csv_to_tavo(good) == expected


def test_conversions_leave_no_python_objects_behind():
    # A leaked reference to a result or to an exception would stay traced: a
    # thousand rounds of these calls would leave well over 100 KiB behind.
    calls = [
        (b"a,b\n1,x\n2,y\n", {}),
        (b"x\n" + b"1\n" * 300, {"chunk_size": 7}),
        (b"a\n\xff\n", {}),
        (b"a,\xff\n", {}),
        (b"a\n1\n", {"chunk_size": 0}),
        ("not bytes", {}),
        (b"a\n", {"sample_rows": -1}),
        (b"a\n", {"chunk_size": None}),
    ]

    def run(rounds: int) -> None:
        for _ in range(rounds):
            for doc, kwargs in calls:
                try:
                    pytavo.csv_to_tavo(doc, **kwargs)
                except (ValueError, TypeError, OverflowError):
                    pass

    run(20)
    gc.collect()
    tracemalloc.start()
    try:
        run(20)  # let caches fill under tracing too
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        run(1000)
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert after - before < 16 * 1024, f"{after - before} bytes stayed allocated"


# Runs in a child interpreter: converts each document under an address-space
# limit a little above what the process already uses, expecting MemoryError,
# then lifts the limit and checks the interpreter and the module still work.
OUT_OF_MEMORY_CHILD = r"""
import resource, sys
import pytavo

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

# Each needs far more than the 64 MiB the limit leaves: the output alone holds
# every cell's bytes, and at least a column slice per column and chunk.
docs = [
    ("wide-rows", b"," * 200_000 + b"\n" + b"1\n" * 2_000, {"chunk_size": 1}),
    ("large-document", b"s,t\n" + b"some text,more text\n" * 4_000_000, {}),
]
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
for name, doc, kwargs in docs:
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 64 * 2**20, hard))
    try:
        pytavo.csv_to_tavo(doc, **kwargs)
    except MemoryError:
        outcome = "MemoryError"
    else:
        outcome = "converted"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(name, outcome)
print("after", pytavo.csv_to_tavo(b"a\n1\n")[:5].hex())
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer needs the address space")
def test_running_out_of_memory_raises_memory_error():
    child = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_CHILD], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.split("\n") == [
        "wide-rows MemoryError", "large-document MemoryError", "after 914c010100", ""]


# ---------------------------------------------------------------------------
# Threads

def thread_documents() -> list[tuple[bytes, dict[str, int]]]:
    docs = []
    for k in range(8):
        rows = 20_000 + 3_000 * k
        if k % 4 == 0:
            body = "".join(f"{r},{r * 0.5},{'true' if r % 3 else 'false'},s{r % 97}\n" for r in range(rows))
            docs.append((("i,d,b,s\n" + body).encode(), {"chunk_size": 1000 + k}))
        elif k % 4 == 1:
            body = "".join(f'"q{r},""{r}""",{r * 7919 % 10007}\n' for r in range(rows))
            docs.append((("q,n\n" + body).encode(), {"sample_rows": 5}))
        elif k % 4 == 2:
            body = "".join(f"{r}" + ",x" * (r % 5) + "\r\n" for r in range(rows))
            docs.append((("a,b,c\r\n" + body).encode(), {"chunk_size": 333}))
        else:
            # This one fails far into the document.
            body = "".join(f"{r},\u00e9\n" for r in range(rows))
            docs.append((("n,t\n" + body).encode() + b"1,\xc3\n", {}))
    return docs


def outcome(doc: bytes, kwargs: dict[str, int]) -> bytes | str:
    try:
        return pytavo.csv_to_tavo(doc, **kwargs)
    except ValueError as e:
        return "ValueError: " + e.args[0]


def test_eight_threads_give_the_sequential_results():
    docs = thread_documents()
    expected = [outcome(doc, kw) for doc, kw in docs]
    assert len(set(expected)) == 8
    assert sum(isinstance(e, str) for e in expected) == 2

    rounds = 6
    results: list[list[bytes | str]] = [[] for _ in docs]
    errors: list[BaseException] = []
    start = threading.Barrier(len(docs))

    def work(k: int) -> None:
        try:
            start.wait()
            for _ in range(rounds):
                results[k].append(outcome(*docs[k]))
        except BaseException as e:  # noqa: BLE001 - reported below, in the main thread
            errors.append(e)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as the interpreter allows
    try:
        threads = [threading.Thread(target=work, args=(k,)) for k in range(len(docs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert not errors
    for k, got in enumerate(results):
        assert len(got) == rounds
        assert all(g == expected[k] for g in got), f"document {k} changed under threads"
