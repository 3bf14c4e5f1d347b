"""Tests of ``pytavo.write_tavo``: TAVO files written from Arrow data of real
producers (pyarrow, polars, DuckDB, pytavo itself), byte for byte what the
converter writes for the same table; every Arrow type it maps and every one
it refuses; and the output replaced only once complete, as by convert_file.
"""

from __future__ import annotations

import os
import re
import signal
import struct
import subprocess
import sys
import textwrap
import time

import duckdb
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import pytavo

pytestmark = pytest.mark.interop


def _rows(n: int) -> bytes:
    """CSV rows with invalid cells in every column, NaN, negative zero and
    empty strings, varied so that slices differ in which have invalid cells."""
    out = []
    for i in range(n):
        flag = ["true", "FALSE", "maybe", "", "false"][i % 5]
        num = "x" if i % 9 == 5 else str(i * 37 - 1000)
        big = "" if i % 11 == 3 else str(i * 10**12)
        score = ["1.5", "-0", "nan", "-nan", "1e400", "abc", "2.25", ""][i % 8]
        name = ["alpha", "b,eta", "", "  ", "é€😀", 'q"uote'][i % 6]
        out.append(f'{flag},{num},{big},{score},"{name.replace(chr(34), chr(34) * 2)}"\n')
    return "".join(out).encode()


HEADER = b"flag,num,big,score,name\n"

DOCUMENTS = {
    "mixed": HEADER + _rows(101),
    "all valid": b"a,b\n" + b"".join(b"%d,s%d\n" % (i, i) for i in range(30)),
    "only invalid": b"a,b\n" + b",\n" * 12,
    "short records": b"a,b,c\n1\n2,3\n4,5,6\n",
    "header only": b"a,b,c\n",
    "no columns": b"",
}


def _bits(column: pa.ChunkedArray) -> list[int]:
    return [struct.unpack("<Q", struct.pack("<d", v))[0] if v is not None else None for v in column.to_pylist()]


@pytest.mark.parametrize("document", DOCUMENTS.values(), ids=DOCUMENTS.keys())
@pytest.mark.parametrize("chunk_size", [1, 7, 10000])
def test_round_trips_are_byte_exact(tmp_path, document, chunk_size):
    expected = pytavo.csv_to_tavo(document, chunk_size=chunk_size)
    source = tmp_path / "in.tavo"
    source.write_bytes(expected)
    producers = {
        "opened file": lambda: pytavo.open_tavo(source),
        "table": lambda: pytavo.read_tavo(expected),
        "pyarrow": lambda: pa.table(pytavo.open_tavo(source)),
        "polars": lambda: pl.DataFrame(pytavo.open_tavo(source)),
        "duckdb": lambda: _duckdb_result(expected),
    }
    for name, produce in producers.items():
        target = tmp_path / f"out-{name}.tavo"
        data = produce()
        if name == "duckdb" and data is None:
            continue  # DuckDB has no table of no columns
        pytavo.write_tavo(data, target, chunk_size=chunk_size)
        assert target.read_bytes() == expected, name


def _duckdb_result(tavo_bytes: bytes):
    t = pytavo.read_tavo(tavo_bytes)
    if t.num_columns == 0:
        return None
    return duckdb.sql("FROM t")


def test_slices_are_cut_whatever_the_batches(tmp_path):
    expected = pytavo.csv_to_tavo(DOCUMENTS["mixed"], chunk_size=10)
    table = pa.table(pytavo.read_tavo(expected))
    # Batches of 1, 33, 0, 2 and 65 rows, some sliced out of others (offsets).
    whole = table.combine_chunks()
    rebatched = pa.Table.from_batches(
        [b for piece in (whole.slice(0, 1), whole.slice(1, 33), whole.slice(34, 0), whole.slice(34, 2),
                         whole.slice(36)) for b in piece.to_batches()], schema=table.schema)
    assert [b.num_rows for b in rebatched.to_batches()] != [10] * 10 + [1]
    target = tmp_path / "out.tavo"
    summary = pytavo.write_tavo(rebatched, target, chunk_size=10)
    assert target.read_bytes() == expected
    assert summary == pytavo.WriteSummary(rows=101, slices=11, bytes_written=len(expected))
    assert pytavo.open_tavo(target).read().slice_row_counts == (10,) * 10 + (1,)


def test_null_slots_are_written_as_placeholders(tmp_path):
    # Arrow leaves what a null slot holds to the producer: here 7, 2.5,
    # true and "zz"; the file holds the converter's placeholders instead.
    valid = pa.py_buffer(bytes([0b101]))
    columns = {
        "i": pa.Array.from_buffers(pa.int32(), 3, [valid, pa.py_buffer(struct.pack("<3i", 1, 7, 3))]),
        "d": pa.Array.from_buffers(pa.float64(), 3, [valid, pa.py_buffer(struct.pack("<3d", 1.5, 2.5, 0.5))]),
        "b": pa.Array.from_buffers(pa.bool_(), 3, [valid, pa.py_buffer(bytes([0b111]))]),
        "s": pa.Array.from_buffers(pa.string(), 3, [valid, pa.py_buffer(struct.pack("<4i", 0, 1, 3, 4)),
                                                    pa.py_buffer(b"xzzy")]),
    }
    target = tmp_path / "out.tavo"
    pytavo.write_tavo(pa.table(columns), target)
    assert target.read_bytes() == pytavo.csv_to_tavo(b"i,d,b,s\n1,1.5,true,x\n,,,\n3,0.5,true,y\n")


def _with_type_metadata(array: pa.Array, value_type: str) -> pa.Field:
    return pa.field("o", array.type, metadata={"tavo.value_type": value_type})


def test_every_mapped_type(tmp_path):
    strings = ["a", None, "long enough to be out of line", ""]
    blobs = [b"\x00\xff", None, b"x" * 20, b""]
    opaque = [bytes(range(16)), None, b"\xff" * 16, bytes(16)]
    cases = [  # (array, TAVO type, values read back)
        (pa.array([True, None, False, True]), "Bool", [True, None, False, True]),
        (pa.array([-128, None, 127, 0], pa.int8()), "Int", [-128, None, 127, 0]),
        (pa.array([-32768, None, 32767, 0], pa.int16()), "Int", [-32768, None, 32767, 0]),
        (pa.array([-2**31, None, 2**31 - 1, 0], pa.int32()), "Int", [-2**31, None, 2**31 - 1, 0]),
        (pa.array([0, None, 255, 1], pa.uint8()), "Int", [0, None, 255, 1]),
        (pa.array([0, None, 65535, 1], pa.uint16()), "Int", [0, None, 65535, 1]),
        (pa.array([0, None, 2**32 - 1, 1], pa.uint32()), "Long", [0, None, 2**32 - 1, 1]),
        (pa.array([-2**63, None, 2**63 - 1, 0], pa.int64()), "Long", [-2**63, None, 2**63 - 1, 0]),
        (pa.array([1.5, None, -0.0, float("inf")], pa.float32()), "Float", [1.5, None, -0.0, float("inf")]),
        (pa.array([1.5, None, -0.0, 1e300], pa.float64()), "Double", [1.5, None, -0.0, 1e300]),
        (pa.array(strings, pa.string()), "String", strings),
        (pa.array(strings, pa.large_string()), "String", strings),
        (pa.array(strings, pa.string_view()), "String", strings),
        (pa.array(strings).dictionary_encode(), "String", strings),
        (pa.array(strings, pa.large_string()).dictionary_encode(), "String", strings),
        (pa.array(blobs, pa.binary()), "Binary", blobs),
        (pa.array(blobs, pa.large_binary()), "Binary", blobs),
        (pa.array(blobs, pa.binary_view()), "Binary", blobs),
        (pa.array([b"abc", None, b"xyz", b"\x00\x00\x00"], pa.binary(3)), "Binary",
         [b"abc", None, b"xyz", b"\x00\x00\x00"]),
        (pa.array(opaque, pa.binary(16)), "Opaque128", opaque),
    ]
    for array, type_name, values in cases:
        # Sliced, so that the array's own offset is not 0.
        sliced = pa.concat_arrays([array.slice(0, 1), array]).slice(1) if not pa.types.is_dictionary(
            array.type) else array
        table = pa.table({"c": sliced})
        target = tmp_path / "out.tavo"
        pytavo.write_tavo(table, target, chunk_size=3)
        opened = pytavo.open_tavo(target)
        assert opened.schema == [("c", pytavo.ValueType[type_name])], array.type
        assert pa.table(opened).column("c").to_pylist() == values, array.type
        # The file read back writes itself again, byte for byte.
        again = tmp_path / "again.tavo"
        pytavo.write_tavo(pytavo.open_tavo(target), again, chunk_size=3)
        assert again.read_bytes() == target.read_bytes(), array.type

    for name in ("Opaque64A", "Opaque64B", "Opaque64C", "Opaque64D"):
        array = pa.array([0, None, 2**64 - 1, 12345], pa.uint64())
        table = pa.Table.from_arrays([array], schema=pa.schema([_with_type_metadata(array, name)]))
        target = tmp_path / "opaque.tavo"
        pytavo.write_tavo(table, target)
        assert pytavo.open_tavo(target).schema == [("o", pytavo.ValueType[name])]
        assert pa.table(pytavo.open_tavo(target)).column("o").to_pylist() == [0, None, 2**64 - 1, 12345]
        again = tmp_path / "again.tavo"
        pytavo.write_tavo(pa.table(pytavo.open_tavo(target)), again)
        assert again.read_bytes() == target.read_bytes()


def test_nan_payloads_and_signs_are_kept(tmp_path):
    payloads = [0x7FF8000000000001, 0xFFF8000000000000, 0x7FF0000000000F00, 0x8000000000000000]
    doubles = pa.array(struct.unpack("<4d", struct.pack("<4Q", *payloads)), pa.float64())
    float_bits = (0x7FC00123, 0xFFC00000, 0x7F800001, 0x80000000)
    floats = pa.Array.from_buffers(pa.float32(), 4, [None, pa.py_buffer(struct.pack("<4I", *float_bits))])
    target = tmp_path / "out.tavo"
    pytavo.write_tavo(pa.table({"d": doubles, "f": floats}), target)
    back = pa.table(pytavo.open_tavo(target))
    assert _bits(back.column("d")) == payloads
    assert struct.unpack("<4I", back.column("f").chunk(0).buffers()[1].to_pybytes()[:16]) == float_bits


UNSUPPORTED = [  # (array, words of the type's description, words of the suggested cast)
    (pa.array([1], pa.uint64()), "uint64", "cast it to int64 if its values fit, or give the field the metadata"),
    (pa.array([1], pa.float16()) if hasattr(pa, "float16") else None, "float16", "cast it to float32"),
    (pa.array([1], pa.date32()), "date32[day]", "cast it to int32 (days since 1970-01-01)"),
    (pa.array([1], pa.date64()), "date64[ms]", "cast it to int64 (milliseconds since 1970-01-01)"),
    (pa.array([1], pa.timestamp("us", tz="UTC")), "timestamp[us, tz=UTC]", "cast it to int64 (us since"),
    (pa.array([1], pa.time32("s")), "time32[s]", "cast it to int32"),
    (pa.array([1], pa.time64("ns")), "time64[ns]", "cast it to int64"),
    (pa.array([1], pa.duration("ms")), "duration[ms]", "cast it to int64"),
    (pa.array([1], pa.decimal128(10, 2)), "decimal128(10, 2)", "cast it to float64, or to string"),
    (pa.array([[1]], pa.list_(pa.int64())), "list<int64>", "store its parts as columns of their own"),
    (pa.array([{"x": 1}]), "struct", "store its parts as columns of their own"),
    (pa.array([[(1, 2)]], pa.map_(pa.int32(), pa.int32())), "map", "store its parts as columns of their own"),
    (pa.nulls(1), "null", "a column of nulls only has no type"),
    (pa.array([1, 2, 1]).dictionary_encode(), "dictionary<values=int64, indices=int32>",
     "decode the dictionary first: cast it to its value type, int64"),
]


@pytest.mark.parametrize("array, described, cast", [c for c in UNSUPPORTED if c[0] is not None],
                         ids=[c[1] for c in UNSUPPORTED if c[0] is not None])
def test_unsupported_types_are_refused_with_the_cast_that_works(tmp_path, array, described, cast):
    target = tmp_path / "out.tavo"
    target.write_bytes(b"before")
    table = pa.table({"fine": pa.array([0] * len(array)), "bad col": array})
    with pytest.raises(TypeError) as raised:
        pytavo.write_tavo(table, target)
    message = str(raised.value)
    assert message.startswith(f"column 1 ('bad col') has the Arrow type {described}, which TAVO cannot store: ")
    assert cast in message
    assert target.read_bytes() == b"before"
    assert sorted(os.listdir(tmp_path)) == ["out.tavo"]


def test_refused_data(tmp_path):
    target = tmp_path / "out.tavo"
    not_utf8 = pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(struct.pack("<3i", 0, 1, 2)),
                                                      pa.py_buffer(b"a\xff")])
    null_row = pa.StructArray.from_arrays([pa.array([1, 2])], names=["x"], mask=pa.array([False, True]))
    cases = [
        (pa.table({"t": not_utf8}), ValueError,
         "column 0 ('t') holds text that is not valid UTF-8 at row 1; cast it to binary"),
        (null_row, ValueError, "row 1 is null as a whole (a null struct)"),
        (pa.array([1, 2]), TypeError, "the data is a single Arrow array of type int64, not a table"),
        ([1, 2], TypeError, "write_tavo() expects Arrow data"),
    ]
    for data, error, text in cases:
        with pytest.raises(error, match=re.escape(text)):
            pytavo.write_tavo(data, target)
        assert not target.exists()
    for chunk_size, error in ((0, ValueError), (True, TypeError), (2.0, TypeError)):
        with pytest.raises(error, match="chunk_size"):
            pytavo.write_tavo(pa.table({"a": [1]}), target, chunk_size=chunk_size)
    assert os.listdir(tmp_path) == []


def test_arrays_with_only_the_array_interface(tmp_path):
    class ArrayOnly:
        def __init__(self, batch):
            self._batch = batch

        def __arrow_c_array__(self, requested_schema=None):
            return self._batch.__arrow_c_array__(requested_schema)

    expected = pytavo.csv_to_tavo(b"a,b\n1,x\n,\n3,z\n")
    batch = pa.table(pytavo.read_tavo(expected)).to_batches()[0]
    target = tmp_path / "out.tavo"
    pytavo.write_tavo(ArrayOnly(batch), target)
    assert target.read_bytes() == expected


def test_a_failing_stream_leaves_the_target_as_it_was(tmp_path):
    target = tmp_path / "out.tavo"
    target.write_bytes(b"before")
    schema = pa.schema([("a", pa.int64())])

    def batches():
        for _ in range(5):
            yield pa.record_batch([pa.array(range(1000))], schema=schema)
        raise RuntimeError("the source broke")

    reader = pa.RecordBatchReader.from_batches(schema, batches())
    with pytest.raises(ValueError, match="the Arrow stream failed while giving a batch: .*the source broke"):
        pytavo.write_tavo(reader, target, chunk_size=100)
    assert target.read_bytes() == b"before"
    assert sorted(os.listdir(tmp_path)) == ["out.tavo"]


def test_targets_as_convert_file_treats_them(tmp_path):
    expected = pytavo.csv_to_tavo(b"a\n1\n2\n")
    source = tmp_path / "in.tavo"
    source.write_bytes(expected)
    # A symbolic link is followed, and stays.
    real = tmp_path / "real.tavo"
    link = tmp_path / "link.tavo"
    os.symlink("real.tavo", link)
    pytavo.write_tavo(pytavo.read_tavo(expected), link)
    assert link.is_symlink() and real.read_bytes() == expected
    # The opened file being written from, under any name, is refused.
    os.link(source, tmp_path / "hard.tavo")
    for name in ("in.tavo", "hard.tavo"):
        with pytest.raises(ValueError, match="the output would overwrite the input"):
            pytavo.write_tavo(pytavo.open_tavo(source), tmp_path / name)
    with pytest.raises(IsADirectoryError):
        pytavo.write_tavo(pytavo.read_tavo(expected), tmp_path)
    with pytest.raises(FileNotFoundError, match="missing"):
        pytavo.write_tavo(pytavo.read_tavo(expected), tmp_path / "missing" / "out.tavo")
    assert source.read_bytes() == expected
    assert sorted(os.listdir(tmp_path)) == ["hard.tavo", "in.tavo", "link.tavo", "real.tavo"]


def test_ctrl_c_stops_the_write_and_leaves_nothing(tmp_path):
    # DuckDB makes the rows of a query without end as it is asked for
    # batches, natively: the write goes on, one slice a row and without the
    # interpreter lock, until the signal.
    script = textwrap.dedent("""
        import os, sys
        import duckdb
        import pytavo

        result = duckdb.sql("SELECT true AS a FROM range(100000000000)")
        print("writing", flush=True)
        try:
            pytavo.write_tavo(result, sys.argv[1], chunk_size=1)
        except KeyboardInterrupt:
            print("interrupted", sorted(os.listdir(os.path.dirname(sys.argv[1]))), flush=True)
            os._exit(0)
        os._exit(3)
    """)
    out = tmp_path / "out"
    out.mkdir()
    child = subprocess.Popen([sys.executable, "-c", script, str(out / "t.tavo")], stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "writing\n"
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)
    stdout, _ = child.communicate(timeout=60)
    assert (child.returncode, stdout) == (0, "interrupted []\n")
    assert os.listdir(out) == []


# --------------------------------------------------------------------------
# The command line


def test_from_arrow_command(tmp_path):
    expected = pytavo.csv_to_tavo(DOCUMENTS["mixed"], chunk_size=10000)
    table = pa.table(pytavo.read_tavo(expected))
    pq.write_table(table, tmp_path / "in.parquet")
    pl.from_arrow(table).write_ipc(tmp_path / "in.arrow")
    with pa.OSFile(str(tmp_path / "in.arrows"), "wb") as f, pa.ipc.new_stream(f, table.schema) as w:
        w.write_table(table)
    pq.write_table(pa.table({"when": pa.array([1], pa.date32())}), tmp_path / "dates.parquet")
    (tmp_path / "not.arrow").write_bytes(b"not arrow at all")

    def run(*args: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run([sys.executable, "-m", "pytavo", "from-arrow", *args], capture_output=True,
                              text=True, timeout=120, cwd=tmp_path)

    for name in ("in.parquet", "in.arrow", "in.arrows"):
        result = run(name, "out.tavo")
        assert (result.returncode, result.stderr) == (0, ""), name
        assert pa.table(pytavo.open_tavo(tmp_path / "out.tavo")).equals(table), name
    assert (tmp_path / "out.tavo").read_bytes() == expected  # the stream's batches are the file's slices

    result = run("in.parquet", "small.tavo", "--chunk-size", "7")
    assert result.returncode == 0
    assert pytavo.open_tavo(tmp_path / "small.tavo").read().slice_row_counts == (7,) * 14 + (3,)

    failures = {
        ("dates.parquet", "x.tavo"): "python -m pytavo: error: dates.parquet: column 0 ('when') has the Arrow "
                                     "type date32[day], which TAVO cannot store: cast it to int32",
        ("missing.arrow", "x.tavo"): "python -m pytavo: error: missing.arrow: cannot read: No such file",
        ("not.arrow", "x.tavo"): "python -m pytavo: error: not.arrow: ",
        ("in.arrow", "no/such/dir/x.tavo"): "python -m pytavo: error: no/such/dir/x.tavo: cannot write: No such file",
    }
    for args, message in failures.items():
        result = run(*args)
        assert result.returncode == 1, args
        assert result.stderr.startswith(message), (args, result.stderr)
    assert not (tmp_path / "x.tavo").exists()
    assert run("in.arrow").returncode == 2
    assert run("in.arrow", "x.tavo", "--chunk-size", "0").returncode == 2


def test_from_arrow_without_pyarrow(tmp_path):
    script = ("import sys; sys.modules['pyarrow'] = None\n"
              "from pytavo import cli\n"
              "sys.exit(cli.main(['from-arrow', 'in.arrow', 'out.tavo'], prog='pytavo'))")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                            cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr == ("pytavo: error: from-arrow reads its input through pyarrow, which is not installed "
                             "(pip install pyarrow)\n")
