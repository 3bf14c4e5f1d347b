"""pytavo tables and opened files as Arrow sources for real consumers: pyarrow,
polars and DuckDB (and pandas through pyarrow), over the Arrow PyCapsule
interface.

Expected values come from the rows the CSV is generated from, not from the
reader, and the tables span many slices, so every batch boundary is crossed.
"""

from __future__ import annotations

import math
import struct

import duckdb
import polars as pl
import pyarrow as pa
import pytest

import pytavo
from test_reader import OPAQUE, bit_array, column_slice, h, metadata_body, plain, run_length, table_slice, tavo_file

ROWS = 101
CHUNK = 7  # 15 slices, the last one short


def cell_rows():
    """(csv cells, expected values) per row; None marks an invalid cell."""
    out = []
    for i in range(ROWS):
        flag = ["true", "FALSE", "maybe", ""][i % 4]
        num = "x" if i % 9 == 5 else str(i * 37 - 1000)
        big = "" if i % 11 == 3 else str(i * 10**12)
        score = ["1.5", "-0", "nan", "1e400", "abc", "2.25"][i % 6]
        name = ["alpha", "b,eta", "", "é€😀", 'q"uote'][i % 5]
        cells = [flag, num, big, score, name]
        values = [
            {"true": True, "FALSE": False}.get(flag),
            None if i % 9 == 5 else int(num),
            None if i % 11 == 3 else int(big),
            {"1.5": 1.5, "-0": -0.0, "nan": math.nan, "1e400": math.inf, "abc": None, "2.25": 2.25}[score],
            name if name else None,
        ]
        out.append((cells, values))
    return out


def csv_bytes(rows) -> bytes:
    def field(c: str) -> str:
        return '"' + c.replace('"', '""') + '"' if any(ch in c for ch in ',"') else c

    lines = ["flag,num,big,score,name"] + [",".join(field(c) for c in cells) for cells, _ in rows]
    return ("\n".join(lines) + "\n").encode()


ROWS_DATA = cell_rows()
DATA = pytavo.csv_to_tavo(csv_bytes(ROWS_DATA), chunk_size=CHUNK, sample_rows=2)
NAMES = ["flag", "num", "big", "score", "name"]
ARROW_TYPES = [pa.bool_(), pa.int32(), pa.int64(), pa.float64(), pa.string()]
TAVO_TYPES = ["Bool", "Int", "Long", "Double", "String"]


def expected_column(j: int) -> list:
    return [values[j] for _, values in ROWS_DATA]


def same(a, b) -> bool:
    """Equal, with NaN equal to NaN and the sign of zero compared."""
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    return a == b and type(a) is type(b)


def assert_column(got: list, j: int) -> None:
    want = expected_column(j)
    assert len(got) == len(want)
    bad = [(i, g, w) for i, (g, w) in enumerate(zip(got, want, strict=True)) if not same(g, w)]
    assert not bad, (NAMES[j], bad[:5])


@pytest.fixture(params=["read_tavo", "open_tavo"])
def source(request, tmp_path):
    if request.param == "read_tavo":
        yield pytavo.read_tavo(DATA)
        return
    path = tmp_path / "t.tavo"
    path.write_bytes(DATA)
    opened = pytavo.open_tavo(path)
    yield opened
    opened.close()


def test_pyarrow_table_values_nulls_types_and_names(source):
    table = pa.table(source)
    assert table.column_names == NAMES
    assert [f.type for f in table.schema] == ARROW_TYPES
    assert [f.metadata for f in table.schema] == [{b"tavo.value_type": t.encode()} for t in TAVO_TYPES]
    assert table.num_rows == ROWS
    assert [len(c) for c in table.column(0).chunks] == [CHUNK] * (ROWS // CHUNK) + [ROWS % CHUNK]
    for j in range(len(NAMES)):
        assert_column(table.column(j).to_pylist(), j)
    assert table.column("num").null_count == sum(v is None for v in expected_column(1))
    table.validate(full=True)


def test_record_batch_reader_gives_one_batch_per_slice(source):
    reader = pa.RecordBatchReader.from_stream(source)
    batches = list(reader)
    assert [b.num_rows for b in batches] == [CHUNK] * (ROWS // CHUNK) + [ROWS % CHUNK]
    assert pa.schema(source) == reader.schema


def test_polars_dataframe(source):
    df = pl.DataFrame(source)
    assert df.columns == NAMES
    assert df.dtypes == [pl.Boolean, pl.Int32, pl.Int64, pl.Float64, pl.String]
    for j in range(len(NAMES)):
        assert_column(df.get_column(NAMES[j]).to_list(), j)


def test_duckdb_scans_the_table(source):
    t = source  # noqa: F841 - found by DuckDB's scan of local names
    got = duckdb.sql("SELECT * FROM t").fetchall()
    assert len(got) == ROWS
    for j in range(len(NAMES)):
        assert_column([row[j] for row in got], j)
    want = sum(v for v in expected_column(1) if v is not None)
    assert duckdb.sql("SELECT sum(num), count(num), count(*) FROM t").fetchall() == [(
        want, sum(v is not None for v in expected_column(1)), ROWS)]


def test_pandas_through_pyarrow(source):
    pytest.importorskip("pandas")
    frame = pa.table(source).to_pandas()
    assert list(frame.columns) == NAMES
    assert frame["num"].isna().sum() == sum(v is None for v in expected_column(1))


# --------------------------------------------------------------------------
# Every value kind and encoding


NAN_PAYLOAD = h("01 00 00 00 00 00 F8 7F")  # a quiet NaN with a payload bit
NEG_NAN_F = h("01 00 C0 FF")

KINDS = tavo_file(
    metadata_body([("b", 1), ("f", 4), ("d", 5), ("o6", 6), ("o7", 7), ("o8", 8), ("o9", 9), ("bin", 0x0C),
                   ("o128", 0x0D), ("rl", 2)]),
    table_slice(
        column_slice(bit_array([1, 0, 1]), [("IsInvalid", bit_array([0, 1, 0]))]),
        column_slice(bytes([1, 4]) + struct.pack("<i", 3) + struct.pack("<f", 1.5) + NEG_NAN_F
                     + struct.pack("<f", -0.0)),
        column_slice(bytes([1, 5]) + struct.pack("<i", 3) + NAN_PAYLOAD + struct.pack("<d", -0.0)
                     + struct.pack("<d", 2.5)),
        column_slice(plain(6, [0, 2**64 - 1, 5])),
        column_slice(run_length(7, [2], [2**63])),
        column_slice(plain(8, [1, 2, 3]), [("IsInvalid", bit_array([1, 1, 1]))]),
        column_slice(plain(9, [7, 8, 9])),
        column_slice(plain(0x0C, [b"\x00\xff", b"", b"\x80" * 200])),
        column_slice(run_length(0x0D, [1, 0], [OPAQUE, OPAQUE[::-1]])),
        column_slice(run_length(2, [1, 0], [-5, 6])),
    ),
    table_slice(*[column_slice(a) for a in (
        plain(1, [True]), plain(4, [0.5]), plain(5, [1.0]), plain(6, [1]), plain(7, [1]), plain(8, [1]),
        plain(9, [1]), run_length(0x0C, [0], [b"z"]), plain(0x0D, [OPAQUE]), plain(2, [42]))]),
)


def test_every_kind_maps_to_its_arrow_type_with_bits_kept():
    table = pa.table(pytavo.read_tavo(KINDS))
    assert [f.type for f in table.schema] == [
        pa.bool_(), pa.float32(), pa.float64(), pa.uint64(), pa.uint64(), pa.uint64(), pa.uint64(), pa.binary(),
        pa.binary(16), pa.int32()]
    col = table.to_pydict()
    assert col["b"] == [True, None, True, True]
    assert col["o6"] == [0, 2**64 - 1, 5, 1] and col["o7"] == [2**63] * 3 + [1]
    assert col["o8"] == [None, None, None, 1] and col["o9"] == [7, 8, 9, 1]
    assert col["bin"] == [b"\x00\xff", b"", b"\x80" * 200, b"z"]
    assert col["o128"] == [OPAQUE, OPAQUE, OPAQUE[::-1], OPAQUE]
    assert col["rl"] == [-5, -5, 6, 42]
    # NaN payloads and negative zero, bit for bit.
    floats = table.column("f").chunks[0].buffers()[1].to_pybytes()[:12]
    assert floats == struct.pack("<f", 1.5) + NEG_NAN_F + struct.pack("<f", -0.0)
    doubles = table.column("d").chunks[0].buffers()[1].to_pybytes()[:24]
    assert doubles == NAN_PAYLOAD + struct.pack("<d", -0.0) + struct.pack("<d", 2.5)
    table.validate(full=True)


def test_empty_table_and_table_without_rows():
    empty = pa.table(pytavo.read_tavo(pytavo.csv_to_tavo(b"")))
    assert (empty.num_columns, empty.num_rows) == (0, 0)
    header_only = pa.table(pytavo.read_tavo(pytavo.csv_to_tavo(b"a,b\n")))
    assert header_only.column_names == ["a", "b"] and header_only.num_rows == 0
    assert pl.DataFrame(pytavo.read_tavo(pytavo.csv_to_tavo(b"a,b\n"))).shape == (0, 2)


# --------------------------------------------------------------------------
# Memory: values in place, and the file kept alive by what was handed out


def test_aligned_fixed_width_values_are_not_copied():
    data = bytes(tavo_file(metadata_body([("a", 3)]), table_slice(column_slice(plain(3, list(range(1000)))))))
    start = pa.py_buffer(data).address
    offset = data.index(struct.pack("<q", 0) + struct.pack("<q", 1))
    table = pa.table(pytavo.read_tavo(data))
    address = table.column(0).chunks[0].buffers()[1].address
    if (start + offset) % 8 == 0:
        assert address == start + offset  # read in place
    else:
        assert address % 8 == 0 and not start <= address < start + len(data)  # an aligned copy
    assert table.column(0).to_pylist() == list(range(1000))


def test_arrays_outlive_the_table_and_the_file(tmp_path):
    path = tmp_path / "t.tavo"
    path.write_bytes(DATA)
    with pytavo.open_tavo(path) as opened:
        reader = pa.RecordBatchReader.from_stream(opened)
    path.unlink()
    batches = list(reader)
    del reader
    table = pa.Table.from_batches(batches)
    assert_column(table.column("num").to_pylist(), 1)
    capsule_source = pytavo.read_tavo(bytes(DATA))
    kept = pa.table(capsule_source)
    del capsule_source
    assert_column(kept.column("name").to_pylist(), 4)


def test_a_malformed_slice_fails_the_stream_with_its_offset(tmp_path):
    cut = DATA[:-40] + DATA[-3:]  # the last slice loses bytes, the table end stays
    path = tmp_path / "bad.tavo"
    path.write_bytes(cut)
    with pytest.raises(pytavo.TavoFormatError):
        pytavo.read_tavo(cut)
    opened = pytavo.open_tavo(path)
    with pytest.raises(pa.ArrowInvalid, match="invalid TAVO file at byte"):
        pa.table(opened)


# --------------------------------------------------------------------------
# open_tavo on a file larger than a slice: memory bounded by one slice


BOUNDED = r"""
import sys
import pyarrow as pa
import pytavo

def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 2**20

path, mode = sys.argv[1], sys.argv[2]
before = rss_mb()
peak = before
opened = pytavo.open_tavo(path)
rows = 0
parts = opened.iter_slices() if mode == "slices" else pa.RecordBatchReader.from_stream(opened)
for part in parts:
    rows += part.num_rows
    if mode == "slices":
        assert part.columns[1].to_pylist(0, 1) == ["row 0 of a slice"]
    else:
        assert part.column(1)[0].as_py() == "row 0 of a slice"
    peak = max(peak, rss_mb())
print(rows, peak - before)
"""


@pytest.mark.parametrize("mode", ["slices", "arrow"])
def test_open_tavo_reads_a_large_file_in_bounded_memory(tmp_path, mode):
    import subprocess
    import sys

    # One slice of 20,000 rows (about 0.5 MB), written 400 times: a 190 MB file.
    text = b"n,s\n" + b"".join(b"%d,row %d of a slice\n" % (i, i) for i in range(20000))
    one = pytavo.csv_to_tavo(text, chunk_size=20000)
    marker = b"\x91\x4c\x03"
    start = one.index(marker)
    head, body = one[:start], one[start:-3]
    copies = 400
    path = tmp_path / "big.tavo"
    with open(path, "wb") as f:
        f.write(head)
        for _ in range(copies):
            f.write(body)
        f.write(one[-3:])
    size_mb = path.stat().st_size / 2**20
    assert size_mb > 150
    out = subprocess.run([sys.executable, "-c", BOUNDED, str(path), mode], capture_output=True, text=True,
                         check=True).stdout.split()
    rows, grown_mb = int(out[0]), float(out[1])
    assert rows == 20000 * copies
    assert grown_mb < 48, f"peak memory grew by {grown_mb:.0f} MB reading a {size_mb:.0f} MB file"
