"""Tests of ``columns``: only some columns converted, on ``pytavo.convert``,
``convert_file`` and the command line.

A conversion that keeps some columns is checked against the conversion of the
whole document read back with only those columns (values, types and report),
and, where the document can be rewritten with only those columns, against the
conversion of that rewrite, byte for byte."""

from __future__ import annotations

import csv
import io
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

import pytavo
from pytavo import read_tavo


def narrowed(data: bytes, fields: list[int], delimiter: str = ",", quotechar: str = '"') -> bytes:
    """The document with only the fields at `fields` of each record (missing ones empty)."""
    records = csv.reader(io.StringIO(data.decode(), newline=""), delimiter=delimiter, quotechar=quotechar)
    out = io.StringIO()
    writer = csv.writer(out, delimiter=delimiter, quotechar=quotechar, lineterminator="\n")
    for record in records:
        if record:
            writer.writerow([record[f] if f < len(record) else "" for f in fields])
    return out.getvalue().encode()


def mixed(rows: int) -> bytes:
    lines = ["n,x,word,flag,n"]
    for i in range(rows):
        word = ["a", '"b,""c"""', "é", ""][i % 4]
        lines.append(f"{i},{i % 7}.5,{word},{['true', 'false', 'n/a'][i % 3]},{-i if i % 11 else 'oops'}")
    return ("\n".join(lines) + "\n").encode()


#: (document, options, columns, the fields kept, whether a rewrite with only those fields converts alike)
CASES: list[tuple[bytes, dict[str, Any], list[str], list[int], bool]] = [
    # The file's order, whatever the list's; a name given twice is kept once.
    (b"a,b,c\n1,x,2.5\n2,y,3.5\n", {}, ["c", "a"], [0, 2], True),
    (b"a,b,c\n1,x,2.5\n", {}, ["b", "b"], [1], True),
    # Every column of a name.
    (b"a,b,a\n1,x,2.5\n2,y,\n", {}, ["a"], [0, 2], True),
    # Records shorter and longer than the header.
    (b"a,b,c\n1\n1,2,3,4\n5,6\n", {}, ["c"], [2], True),
    # Without a header the names are column_1...; or those given.
    (b"1,x,2\n3,y,4\n", {"has_header": False}, ["column_3", "column_1"], [0, 2], False),
    (b"h,i,j\n1,x,2\n", {"column_names": ["p", "q", "r"]}, ["q"], [1], False),
    # Separators, quotes and line ends inside dropped and kept fields.
    (b"a;b;c\n'x;y';'p\nq';1\n'it''s';z;2\n", {"separator": ";", "quote_char": "'"}, ["b"], [1], True),
    (b'a,b,c\n"1,2","x""y",3\r\n4,"5\r\n6",7\r\n', {}, ["a", "c"], [0, 2], True),
    # A misfit only in a column left out: nothing is invalid.
    (b"n,m\n1,2\n3,x\n4,5\n", {"sample_rows": 1}, ["n"], [0], True),
    (mixed(300), {"sample_rows": 20, "chunk_size": 7, "null_values": ["n/a"]}, ["word", "n"], [0, 2, 4], True),
]


@pytest.mark.parametrize(("data", "options", "columns", "fields", "rewritable"), CASES)
def test_columns_keep_those_fields(data: bytes, options: dict[str, Any], columns: list[str], fields: list[int],
                                   rewritable: bool) -> None:
    file, report = pytavo.convert(data, columns=columns, report=True, **options)
    whole, whole_report = pytavo.convert(data, report=True, **options)
    got, want = read_tavo(file), read_tavo(whole, columns=fields)
    assert got.schema == want.schema
    assert list(got.rows()) == list(want.rows())
    # One report entry per output column, counted and numbered as before.
    assert report == tuple(whole_report[f] for f in fields)
    if rewritable:
        dialect = {"delimiter": options.get("separator", ","), "quotechar": options.get("quote_char", '"')}
        assert file == pytavo.convert(narrowed(data, fields, **dialect), **options)


def test_a_misfit_left_out_is_no_misfit_for_strict() -> None:
    data = b"n,m,k\n1,2,3\n4,x,y\n"
    assert pytavo.convert(data, sample_rows=1, strict=True, columns=["n"]) == \
        pytavo.convert(data, sample_rows=1, columns=["n"])
    # The field of a misfit is its index in the record.
    with pytest.raises(ValueError) as raised:
        pytavo.convert(data, sample_rows=1, strict=True, columns=["k"])
    assert str(raised.value) == \
        "CSV value error: record 2 (line 3, field 2, byte 12): 'y' is not a valid Int value for column 'k'"


#: Documents with invalid UTF-8 in a column left out: the header's, a
#: sampled record, a later chunk, a quoted field with doubled quotes.
INVALID = [
    b"a,\xff\n1,2\n",
    b"a,b\n1,\xff\n",
    b"a,b\n" + b"1,2\n" * 50 + b'3,"x""\xc3""y"\n',
    b"a,b,c\n" + b"1,2,3\n" * 50 + b"4,\xe2\x82,5\n6,7,8\n",
]


@pytest.mark.parametrize("data", INVALID)
@pytest.mark.parametrize("chunk_size", [3, 10000])
def test_invalid_utf8_left_out_still_fails(tmp_path: Path, data: bytes, chunk_size: int) -> None:
    with pytest.raises(ValueError) as whole:
        pytavo.convert(data, chunk_size=chunk_size, sample_rows=10)
    with pytest.raises(ValueError) as kept:
        pytavo.convert(data, chunk_size=chunk_size, sample_rows=10, columns=["a"])
    assert str(kept.value) == str(whole.value)
    source = tmp_path / "in.csv"
    source.write_bytes(data)
    with pytest.raises(ValueError) as streamed:
        pytavo.convert_file(source, tmp_path / "out.tavo", chunk_size=chunk_size, sample_rows=10, threads=3,
                            columns=["a"])
    assert str(streamed.value) == str(whole.value)
    assert not (tmp_path / "out.tavo").exists()


@pytest.mark.parametrize(("data", "options", "error", "message"), [
    (b"a,b\n1,2\n", {"columns": ["a", "x"]}, ValueError, "columns: no column is named 'x'"),
    (b"", {"columns": ["a"]}, ValueError, "columns: no column is named 'a'"),
    (b"a\n1\n", {"columns": []}, ValueError, "columns must name at least one column"),
    (b"a\n1\n", {"columns": "a"}, TypeError, "columns must be a sequence of str or None"),
    (b"a\n1\n", {"columns": ["a", 1]}, TypeError, "columns must hold str items"),
    # Checked once the header is read, before any record: an unreadable one later does not come first.
    (b"a\n\xff\n", {"columns": ["b"]}, ValueError, "columns: no column is named 'b'"),
    # An override of a column left out applies to nothing; one of no column still fails.
    (b"a,b\n1,2\n", {"columns": ["a"], "schema_overrides": {"z": "Int"}}, ValueError,
     "schema_overrides: no column is named 'z'"),
])
def test_bad_columns(data: bytes, options: dict[str, Any], error: type[Exception], message: str) -> None:
    with pytest.raises(error) as raised:
        pytavo.convert(data, **options)
    assert str(raised.value).startswith(message)


def test_an_override_of_a_column_left_out_is_fine() -> None:
    data = b"a,b\n1,2\n"
    assert pytavo.convert(data, columns=["a"], schema_overrides={"b": "Bool", "a": "Long"}) == \
        pytavo.convert(b"a\n1\n", schema_overrides={"a": "Long"})


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("chunk_size", [3, 64])
@pytest.mark.parametrize("columns", [["word", "n"], ["flag"], ["x", "word", "flag"]])
def test_convert_file_keeps_the_columns_as_convert(tmp_path: Path, threads: int, chunk_size: int,
                                                    columns: list[str]) -> None:
    data = mixed(3000)
    source = tmp_path / "in.csv"
    source.write_bytes(data)
    options: dict[str, Any] = {"chunk_size": chunk_size, "sample_rows": 50, "columns": columns}
    file, report = pytavo.convert(data, report=True, **options)
    summary = pytavo.convert_file(source, tmp_path / "out.tavo", threads=threads, **options)
    assert (tmp_path / "out.tavo").read_bytes() == file
    assert summary.columns == report
    with pytest.raises(ValueError, match="columns: no column is named 'zz'"):
        pytavo.convert_file(source, tmp_path / "bad.tavo", threads=threads, columns=["zz"])
    assert not (tmp_path / "bad.tavo").exists()


def run_cli(source: Path, target: Path, *flags: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "pytavo", "convert", str(source), "-o", str(target), *flags],
                          capture_output=True, text=True, check=False)


@pytest.mark.parametrize(("flags", "columns"), [
    (["--columns", "c,a"], ["c", "a"]),
    (["--columns", '"x,y"', "--columns", "c"], ["x,y", "c"]),
])
def test_command_line_columns(tmp_path: Path, flags: list[str], columns: list[str]) -> None:
    source = tmp_path / "in.csv"
    source.write_bytes(b'a,"x,y",c\n1,2,3\n4,5,6\n')
    target = tmp_path / "out.tavo"
    done = run_cli(source, target, "--quiet", *flags)
    assert done.returncode == 0, done.stderr
    assert target.read_bytes() == pytavo.convert(source.read_bytes(), columns=columns)
