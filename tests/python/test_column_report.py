"""Tests of the report of a conversion: per output column, its type and the
cells stored as empty or invalid, from ``convert(..., report=True)``,
``convert_file``'s summary and the command line's warning lines.

The counts are checked against a count made here from the CSV text with the
``csv`` module, for documents whose cells are plain integers, decimals, words
or empty, so that which ones fit a type is plain."""

from __future__ import annotations

import csv
import io
import random
import re
import subprocess
import sys
from pathlib import Path

import pytest

import pytavo
from pytavo import ColumnReport, ConversionSummary, ValueType, csv_to_tavo, read_tavo

INT = re.compile(r"-?[0-9]+")
DOUBLE = re.compile(r"-?[0-9]+(\.[0-9]+)?")


def fits(text: str, value_type: ValueType) -> bool:
    """Whether a non-empty cell of these documents has the type's form."""
    if value_type is ValueType.Int:
        return INT.fullmatch(text) is not None and -2**31 <= int(text) < 2**31
    if value_type is ValueType.Long:
        return INT.fullmatch(text) is not None and -2**63 <= int(text) < 2**63
    if value_type is ValueType.Double:
        return DOUBLE.fullmatch(text) is not None
    if value_type is ValueType.Bool:
        return text.lower() in ("true", "false")
    return True


def expected_report(data: bytes, types: list[ValueType]) -> list[tuple[int, int, tuple[tuple[int, str], ...]]]:
    """(empty, invalid, first invalid) per column, counted from the text."""
    records = list(csv.reader(io.StringIO(data.decode())))
    width = len(records[0])
    result = []
    for c in range(width):
        empty = invalid = 0
        first: list[tuple[int, str]] = []
        for number, record in enumerate(records[1:], start=1):
            text = record[c] if c < len(record) else ""
            if text == "":
                empty += 1
            elif not fits(text, types[c]):
                invalid += 1
                if len(first) < 5:
                    first.append((number, text))
        result.append((empty, invalid, tuple(first)))
    return result


def document(seed: int, rows: int) -> bytes:
    """Columns of integers, decimals, words and booleans with empty cells and
    misfits after the first 20 rows (so the sample of 20 infers the types),
    the last row holding a misfit in every column."""
    rng = random.Random(seed)
    out = ["qty,price,label,flag,qty"]
    for r in range(rows):
        late = r >= 20
        qty = rng.choice([str(rng.randint(-999, 999))] * 8 + (["", "n/a", "3000000000"] if late else [""]))
        price = rng.choice([f"{rng.randint(0, 99)}.{rng.randint(0, 9)}"] * 8 + (["", "abc"] if late else []))
        label = rng.choice(["a", "b c", ""])
        flag = rng.choice(["true", "False"] * 4 + (["maybe", ""] if late else []))
        dup = rng.choice(["1", "2", "x"] if late else ["1", "2"])
        out.append(",".join([qty, price, label, flag, dup]))
    out.append("n/a,abc,z,maybe,x")
    return ("\n".join(out) + "\n").encode()


def as_counts(columns: tuple[ColumnReport, ...]) -> list[tuple[int, int, tuple[tuple[int, str], ...]]]:
    return [(c.empty_cells, c.invalid_cells, c.first_invalid) for c in columns]


@pytest.mark.parametrize(("seed", "rows", "chunk_size"), [(1, 60, 7), (2, 300, 10000), (3, 1500, 64), (4, 25, 1)])
def test_counts_match_an_independent_count(seed: int, rows: int, chunk_size: int) -> None:
    data = document(seed, rows)
    file, columns = pytavo.convert(data, chunk_size=chunk_size, sample_rows=20, report=True)
    assert file == csv_to_tavo(data, chunk_size, 20)
    table = read_tavo(file)
    assert [(c.name, c.value_type, c.inferred) for c in columns] == \
        [(c.name, c.value_type, True) for c in table.columns]
    assert [c.value_type for c in columns] == \
        [ValueType.Int, ValueType.Double, ValueType.String, ValueType.Bool, ValueType.Int]
    expected = expected_report(data, [c.value_type for c in columns])
    assert as_counts(columns) == expected
    # The last record's misfits are counted (the last chunk of the document).
    assert all(c.invalid_cells > 0 for c in columns if c.value_type is not ValueType.String)
    # The invalid cells are those the file flags (empty ones included).
    for index, column in enumerate(columns):
        assert table.column(index).invalid_count == column.empty_cells + column.invalid_cells


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("chunk_size", [3, 50])
def test_convert_file_reports_what_convert_does(tmp_path: Path, threads: int, chunk_size: int) -> None:
    data = document(5, 2000)
    source = tmp_path / "in.csv"
    source.write_bytes(data)
    file, columns = pytavo.convert(data, chunk_size=chunk_size, sample_rows=20, report=True)
    summary = pytavo.convert_file(source, tmp_path / "out.tavo", chunk_size=chunk_size, sample_rows=20,
                                  threads=threads)
    assert (tmp_path / "out.tavo").read_bytes() == file
    assert summary.columns == columns
    assert summary.rows == 2001


def test_records_are_numbered_as_in_error_messages() -> None:
    # The header is record 0; without one, the first record is.
    _, with_header = pytavo.convert(b"a\n1\n2\nx\n", sample_rows=2, report=True)
    assert with_header[0].first_invalid == ((3, "x"),)
    _, without = pytavo.convert(b"1\n2\nx\n", sample_rows=2, has_header=False, report=True)
    assert without[0].first_invalid == ((2, "x"),)
    # Blank and comment lines are not records.
    _, commented = pytavo.convert(b"a\n1\n\n#c\n2\nx\n", sample_rows=2, comment_prefix="#", report=True)
    assert commented[0].first_invalid == ((3, "x"),)
    # An unescaped quoted cell keeps its text.
    _, quoted = pytavo.convert(b'a\n1\n"x""y"\n', sample_rows=1, report=True)
    assert quoted[0].first_invalid == ((2, 'x"y'),)


def test_at_most_five_first_invalid_and_duplicate_names() -> None:
    data = b"n,n\n" + b"1,2\n" * 3 + b"".join(b"x%d,%d\n" % (i, i) for i in range(8))
    _, columns = pytavo.convert(data, sample_rows=3, chunk_size=2, report=True)
    assert [c.name for c in columns] == ["n", "n"]
    assert columns[0].invalid_cells == 8
    assert columns[0].first_invalid == tuple((4 + i, f"x{i}") for i in range(5))
    assert (columns[1].invalid_cells, columns[1].empty_cells) == (0, 0)


def test_other_encodings_report_alike() -> None:
    data = "name,n\né,1\nü,x\n,\n".encode("latin-1")
    _, columns = pytavo.convert(data, sample_rows=1, encoding="latin-1", report=True)
    _, utf8 = pytavo.convert(data.decode("latin-1").encode(), sample_rows=1, report=True)
    assert columns == utf8
    assert as_counts(columns) == [(1, 0, ()), (1, 1, ((2, "x"),))]


def test_tables_without_cells_and_the_summary_fields() -> None:
    assert pytavo.convert(b"", report=True) == (csv_to_tavo(b""), ())
    assert pytavo.convert(b"a,b\n", report=True)[1] == (
        ColumnReport("a", ValueType.String, True, 0, 0, ()), ColumnReport("b", ValueType.String, True, 0, 0, ()))
    # The fields before it keep their places.
    assert ConversionSummary(1, 2, 3) == ConversionSummary(bytes_read=1, bytes_written=2, rows=3, columns=())
    with pytest.raises(TypeError, match="report must be a bool"):
        pytavo.convert(b"a\n", report=1)  # type: ignore[call-overload]


def run_cli(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "pytavo", "convert", *args], capture_output=True, text=True,
                          check=False)


def test_command_line_warns_per_column_that_lost_cells(tmp_path: Path) -> None:
    source = tmp_path / "in.csv"
    rows = ["quantity,price,name"] + [f"{i},{i}.5,x" for i in range(46)] + ["n/a,1.5,"] + ["7,oops,y", "8,bad,"]
    source.write_text("\n".join(rows) + "\n")
    done = run_cli(str(source), "-o", str(tmp_path / "out.tavo"), "--sample-rows", "40")
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines() == [
        "quantity (Int): 1 cell did not fit and was stored as invalid; first at record 47: 'n/a'",
        "price (Double): 2 cells did not fit and were stored as invalid; first at record 48: 'oops'",
    ]
    quiet = run_cli(str(source), "-o", str(tmp_path / "out.tavo"), "--sample-rows", "40", "--quiet")
    assert quiet.returncode == 0 and quiet.stderr == ""
    # With several inputs, each line names its input.
    other = tmp_path / "other.csv"
    other.write_text("n\n" + "1\n" * 40 + "x\n")
    both = run_cli(str(source), str(other), "--out-dir", str(tmp_path / "outs"), "--sample-rows", "40")
    assert both.returncode == 0, both.stderr
    assert both.stderr.splitlines() == [
        f"{source}: quantity (Int): 1 cell did not fit and was stored as invalid; first at record 47: 'n/a'",
        f"{source}: price (Double): 2 cells did not fit and were stored as invalid; first at record 48: 'oops'",
        f"{other}: n (Int): 1 cell did not fit and was stored as invalid; first at record 41: 'x'",
    ]
