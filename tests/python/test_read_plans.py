"""Reading only what is asked, on several threads: columns, rows, the
requested schema of the Arrow stream, ``scan_tavo`` from polars, names that
the Arrow C interface cannot carry, and ``info`` in bounded memory.

Every partial read is compared with the full read of the same file (itself
checked against its CSV by the other tests), over files of many slices.
"""

from __future__ import annotations

import subprocess
import sys

import duckdb
import polars as pl
import pyarrow as pa
import pytest

import pytavo

ROWS = 2000


def csv_text(rows: int = ROWS) -> bytes:
    out = [b"id,name,flag,score,tag,big"]
    for i in range(rows):
        name = [b"alpha", b"", b"\xc3\xa9\xe2\x82\xac", b"q\"\"x", b"longer text %d" % i][i % 5]
        out.append(b"%s,\"%s\",%s,%s,%s,%s" % (
            b"x" if i % 13 == 4 else b"%d" % (i - 700),
            name,
            [b"true", b"false", b"maybe"][i % 3],
            [b"1.5", b"-0", b"abc", b"2.25e10"][i % 4],
            b"same" if i % 50 else b"other",
            b"%d" % (i * 10**11)))
    return b"\n".join(out) + b"\n"


@pytest.fixture(scope="module")
def path(tmp_path_factory):
    target = tmp_path_factory.mktemp("plans") / "t.tavo"
    target.write_bytes(pytavo.csv_to_tavo(csv_text(), chunk_size=37, sample_rows=ROWS))
    return target


@pytest.fixture(scope="module")
def full(path):
    return pa.table(pytavo.open_tavo(path, threads=1))


@pytest.mark.parametrize("columns", [["score"], ["big", "id"], [5, 0, 2], ["name", "flag", "tag"], []])
def test_columns_are_those_of_the_full_read(path, full, columns):
    names = [full.column_names[c] if isinstance(c, int) else c for c in columns]
    opened = pytavo.open_tavo(path, columns)
    assert opened.column_names == names
    for table in (pa.table(opened), opened.to_arrow(), pa.table(opened.read())):
        assert table.column_names == names
        if names:
            assert table.num_rows == full.num_rows
        for name in names:
            assert table.column(name).equals(full.column(name))
    sliced = list(pytavo.open_tavo(path).iter_slices(columns=columns))
    assert [t.num_rows for t in sliced] == [b.num_rows for b in full.to_batches()]
    if names:
        assert pa.concat_tables(pa.table(t) for t in sliced).equals(full.select(names))


def test_read_tavo_takes_columns_by_position(path, full):
    table = pytavo.read_tavo(path.read_bytes(), [3, 1])
    assert pa.table(table).equals(full.select(["score", "name"]))


@pytest.mark.parametrize("bad, error", [
    (["nope"], KeyError), ([7], IndexError), (["id", 0], ValueError), ("id", TypeError), ([1.0], TypeError)])
def test_bad_columns_are_refused(path, bad, error):
    with pytest.raises(error):
        pytavo.open_tavo(path, bad)


@pytest.mark.parametrize("offset, length", [(0, 5), (0, 37), (36, 2), (37, 37), (100, 1000), (1990, 50),
                                            (2000, 3), (5000, 1), (12, 0), (3, None)])
def test_rows_are_those_of_the_full_read(path, full, offset, length):
    want = full.slice(offset, length)
    opened = pytavo.open_tavo(path)
    got = opened.slice(offset, length)
    assert pa.table(got).equals(want) if want.num_rows else got.num_rows == 0
    assert got.to_pydict() == want.to_pydict()
    decoded = opened.read()
    assert decoded.slice(offset, length).to_pydict() == want.to_pydict()
    if length is not None:
        assert opened.head(length).to_pydict() == full.slice(0, length).to_pydict()


def test_rows_keep_invalid_cells_and_properties(path, full):
    got = pytavo.open_tavo(path).slice(30, 20)
    assert got.slice_row_counts == (7, 13)
    for name in ("id", "flag"):
        column = got[name]
        assert column.invalid_count == full.column(name).slice(30, 20).null_count
        assert column.to_pylist() == full.column(name).slice(30, 20).to_pylist()


def damaged_after_first_slice(path, tmp_path):
    """A copy whose last slice has a String value that is not UTF-8."""
    data = bytearray(path.read_bytes())
    at = data.rindex(b"longer text")
    data[at] = 0xFF
    bad = tmp_path / "bad.tavo"
    bad.write_bytes(bytes(data))
    return bad


def test_only_the_slices_and_columns_asked_for_are_decoded(path, full, tmp_path):
    bad = damaged_after_first_slice(path, tmp_path)
    with pytest.raises(pytavo.TavoFormatError, match="not valid UTF-8"):
        pytavo.open_tavo(bad).read()
    # The head never reaches the last slice, a projection without "name" skips it.
    assert pytavo.open_tavo(bad).head(40).to_pydict() == full.slice(0, 40).to_pydict()
    assert pa.table(pytavo.open_tavo(bad, ["id", "big"])).equals(full.select(["id", "big"]))
    # Skipping still checks the framing: a cut file fails whatever is selected.
    cut = tmp_path / "cut.tavo"
    cut.write_bytes(path.read_bytes()[:-40])
    with pytest.raises(Exception, match="invalid TAVO file at byte"):
        pa.table(pytavo.open_tavo(cut, ["id"]))


@pytest.fixture(scope="module")
def big_path(tmp_path_factory):
    """Slices large enough (about 1 MB) to be decoded on several threads."""
    target = tmp_path_factory.mktemp("plans") / "big.tavo"
    target.write_bytes(pytavo.csv_to_tavo(csv_text(90000), chunk_size=15000, sample_rows=ROWS))
    return target


@pytest.mark.parametrize("threads", [2, 3, 8, 32])
@pytest.mark.parametrize("which", ["small", "big"])
def test_threads_give_what_one_thread_gives(path, big_path, which, threads):
    path = path if which == "small" else big_path
    full = pa.table(pytavo.open_tavo(path, threads=1))
    opened = pytavo.open_tavo(path, threads=threads)
    assert opened.threads == threads
    streamed = pa.RecordBatchReader.from_stream(opened).read_all()
    assert streamed.equals(full)
    assert [b.num_rows for b in streamed.to_batches()] == [b.num_rows for b in full.to_batches()]
    assert pa.table(opened.read(threads=threads)).equals(full)
    assert pa.table(opened.read(["tag", "id"], threads=threads)).equals(full.select(["tag", "id"]))
    assert pl.DataFrame(opened).equals(pl.DataFrame(full))
    assert pa.table(pytavo.read_tavo(path.read_bytes(), threads=threads)).equals(full)


def test_threads_meet_the_fault_one_thread_meets(path, tmp_path):
    bad = damaged_after_first_slice(path, tmp_path)
    faults = set()
    for threads in (1, 4):
        with pytest.raises(pytavo.TavoFormatError) as caught:
            list(pytavo.open_tavo(bad, threads=threads).iter_slices())
        faults.add((caught.value.offset, caught.value.reason))
    assert len(faults) == 1


@pytest.mark.parametrize("batch_rows, batch_bytes, rows", [
    (0, 0, [37]), (1, 0, [37]), (37, 0, [37]), (38, 0, [74]), (100, 0, [111]), (0, 1, [37]), (10**9, 0, [ROWS]),
    (0, 10**12, [ROWS]), (100, 10**12, [111]), (10**9, 1, [37])])
def test_batches_gather_whole_slices_up_to_their_bounds(path, full, batch_rows, batch_bytes, rows):
    """``iter_slices`` of the native file gathers slices (of 37 rows here)
    until either bound is met, one slice at least, and loses none."""
    native = pytavo.open_tavo(path)._native
    for threads in (1, 4):
        batches = [pa.table(pytavo.TavoTable(t))
                   for t in native.iter_slices([3, 0], threads, 0, None, batch_rows, batch_bytes)]
        assert pa.concat_tables(batches).equals(full.select(["score", "id"]))
        *most, last = [b.num_rows for b in batches]
        assert set(most) <= set(rows) and 0 < last <= rows[0]


def test_a_batch_ends_before_a_fault_which_the_next_step_raises(path, tmp_path):
    bad = damaged_after_first_slice(path, tmp_path)
    batches = pytavo.open_tavo(bad)._native.iter_slices(None, 1, 0, None, 10**9, 0)
    first = next(batches)
    assert sum(first.slice_row_counts()) == ROWS - ROWS % 37  # every slice before the damaged last one
    with pytest.raises(pytavo.TavoFormatError, match="not valid UTF-8"):
        next(batches)


@pytest.mark.parametrize("threads", [0, -1, True, 1.5, 2000])
def test_bad_threads_are_refused(path, threads):
    with pytest.raises((ValueError, TypeError)):
        pytavo.open_tavo(path, threads=threads)


def test_the_stream_decodes_the_requested_schema(path, full):
    wanted = pa.schema([("big", pa.int64()), ("flag", pa.bool_())])
    for source in (pytavo.open_tavo(path), pytavo.open_tavo(path).read()):
        got = pa.RecordBatchReader.from_stream(source, schema=wanted).read_all()
        assert got.equals(full.select(["big", "flag"]))
    with pytest.raises(ValueError, match="'missing'"):
        pa.RecordBatchReader.from_stream(pytavo.open_tavo(path), schema=pa.schema([("missing", pa.int32())]))


# --------------------------------------------------------------------------
# polars, lazily


def test_scan_tavo_pushes_projection_and_limits_down(path, full, tmp_path):
    frame = pl.DataFrame(full)
    lazy = pytavo.scan_tavo(path)
    assert lazy.collect_schema() == frame.schema
    assert lazy.collect().equals(frame)
    assert lazy.select(pl.col("big").sum()).collect().item() == frame["big"].sum()
    assert lazy.select("name", "big").head(50).collect().equals(frame.select("name", "big").head(50))
    assert lazy.select(pl.len()).collect().item() == ROWS
    # Pushed down: the damaged String value lies in a column (and a slice) not read.
    bad = damaged_after_first_slice(path, tmp_path)
    assert pytavo.scan_tavo(bad).select("id", "score").collect().equals(frame.select("id", "score"))
    assert pytavo.scan_tavo(bad).head(10).collect().equals(frame.head(10))
    with pytest.raises(Exception, match="not valid UTF-8"):
        pytavo.scan_tavo(bad).collect()


def test_scan_tavo_applies_predicates(path, full):
    frame = pl.DataFrame(full)
    lazy = pytavo.scan_tavo(path, threads=3)
    for predicate in (pl.col("big") > 10**14, pl.col("flag").is_null(), pl.col("name").str.contains("text")):
        assert lazy.filter(predicate).collect().equals(frame.filter(predicate))
        assert (lazy.filter(predicate).select("big").head(7).collect()
                .equals(frame.filter(predicate).select("big").head(7)))


def test_scan_tavo_refuses_repeated_names(tmp_path):
    target = tmp_path / "twice.tavo"
    target.write_bytes(pytavo.csv_to_tavo(b"a,a\n1,2\n"))
    with pytest.raises(ValueError, match="repeat"):
        pytavo.scan_tavo(target)


# --------------------------------------------------------------------------
# Names with a NUL character


NUL_FILE = pytavo.csv_to_tavo(b"a\x00b,c\n1,2\n3,4\n")


@pytest.mark.parametrize("consumer", [
    pa.table,
    pa.schema,
    pl.DataFrame,
    lambda t: duckdb.from_arrow(t).fetchall(),
])
def test_a_name_with_nul_is_never_cut_silently(tmp_path, consumer):
    target = tmp_path / "nul.tavo"
    target.write_bytes(NUL_FILE)
    for source in (pytavo.read_tavo(NUL_FILE), pytavo.open_tavo(target)):
        assert source.column_names == ["a\x00b", "c"]
        refusal = r"column 0 is named 'a\\x00b'.*rename_columns\(\{'a\\x00b': 'a_b'\}\)"
        with pytest.raises((ValueError, duckdb.Error), match=refusal):
            consumer(source)


def test_renamed_columns_go_through(tmp_path):
    target = tmp_path / "nul.tavo"
    target.write_bytes(NUL_FILE)
    for source in (pytavo.read_tavo(NUL_FILE), pytavo.open_tavo(target)):
        renamed = source.rename_columns({"a\x00b": "a_b"})
        assert pa.table(renamed).to_pydict() == {"a_b": [1, 3], "c": [2, 4]}
        assert pa.table(source.rename_columns(["x", "y"])).column_names == ["x", "y"]
        with pytest.raises(ValueError):
            source.rename_columns(["x"])
    # A selection without the column needs no renaming.
    assert pa.table(pytavo.open_tavo(target, ["c"])).to_pydict() == {"c": [2, 4]}


# --------------------------------------------------------------------------
# info, slice by slice


def repeated_slice_file(target, copies):
    """One slice of 20,000 rows (about 0.6 MB) written `copies` times."""
    text = b"n,s\n" + b"".join(b"%d,row %d of a slice\n" % (i, i) for i in range(20000))
    one = pytavo.csv_to_tavo(text, chunk_size=20000)
    start = one.index(b"\x91\x4c\x03")
    with open(target, "wb") as f:
        f.write(one[:start])
        for _ in range(copies):
            f.write(one[start:-3])
        f.write(one[-3:])


PEAK = r"""
import resource, sys
from pytavo import cli
status = cli.main(sys.argv[1:])
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024, status, file=sys.stderr)
"""


def info_peak_mb(*args):
    result = subprocess.run([sys.executable, "-c", PEAK, "info", *map(str, args)], capture_output=True, text=True)
    peak, status = result.stderr.split()[-2:]
    return int(peak), int(status), result.stdout


def test_info_memory_stays_near_one_slice(tmp_path):
    small, big = tmp_path / "one.tavo", tmp_path / "many.tavo"
    repeated_slice_file(small, 1)
    repeated_slice_file(big, 300)
    assert big.stat().st_size > 130 * 2**20
    base, status, _ = info_peak_mb(small)
    assert status == 0
    for check in ([], ["--check"]):
        peak, status, text = info_peak_mb(big, *check)
        assert status == 0
        assert "rows: 6,000,000 in 300 slices (20000 x300)" in text
        # A 140 MB file read whole would add its size at least.
        assert peak - base < 40, f"info {check} peaked {peak - base} MB above a one-slice file"


def test_info_check_validates_what_info_skips(path, tmp_path):
    bad = damaged_after_first_slice(path, tmp_path)
    quick = subprocess.run([sys.executable, "-m", "pytavo", "info", str(bad), "-n", "2"], capture_output=True)
    assert quick.returncode == 0, quick.stderr
    assert b"rows: 2,000 in 55 slices" in quick.stdout
    checked = subprocess.run([sys.executable, "-m", "pytavo", "info", "--check", str(bad)], capture_output=True)
    assert checked.returncode == 1 and b"not valid UTF-8" in checked.stderr
    good = subprocess.run([sys.executable, "-m", "pytavo", "info", "--check", str(path)], capture_output=True)
    assert good.returncode == 0 and good.stdout.replace(b"--check ", b"") == subprocess.run(
        [sys.executable, "-m", "pytavo", "info", str(path)], capture_output=True).stdout


def test_info_counts_agree_with_a_full_read(path):
    opened = pytavo.open_tavo(path)
    table = opened.read()
    for check in (False, True):
        rows, invalid, replaced, coded = opened.summary(check)
        assert rows == table.slice_row_counts
        assert invalid == [c.invalid_count for c in table.columns]
        assert replaced == [None if c.replaced is None else c.replaced.count(1) for c in table.columns]
        assert coded == [None if c.error_codes is None else sum(x is not None for x in c.error_codes)
                         for c in table.columns]
