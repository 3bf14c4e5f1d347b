"""Tests of ``sample_rows=None``: the column types inferred from every row, on
``pytavo.convert``, ``convert_file`` (a regular file read twice, any other
source copied into a temporary file first) and ``--sample-rows all``.

Every result is checked against ``convert`` with a sample larger than the
document, which holds all its rows at once."""

from __future__ import annotations

import gzip
import io
import os
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any

import pytest

import pytavo
from pytavo import ValueType, file_converter, read_tavo

#: More rows than any document here has: one sample of them all.
HUGE = 10**18


def document(rows: int = 6000, header: bool = True) -> bytes:
    """Columns that the first 1000 rows type narrower than the whole: ``x`` has
    a float at row 5000, ``flag`` a text in the last row, ``m`` a token
    ``NA`` at row 4000 (and is Int with it as a null value); ``n`` is Int
    throughout."""
    lines = ["n,x,flag,m"] if header else []
    for r in range(rows):
        x = "2.5" if r == 5000 else str(r)
        flag = "maybe" if r == rows - 1 else ("true" if r % 2 else "false")
        m = "NA" if r == 4000 else str(r % 7)
        lines.append(f"{r},{x},{flag},{m}")
    return ("\n".join(lines) + "\n").encode()


def types_of(file: bytes) -> list[ValueType]:
    return [c.value_type for c in read_tavo(file).columns]


INT, DBL, BOOL, STR = ValueType.Int, ValueType.Double, ValueType.Bool, ValueType.String

#: (options, types with sample_rows=None, types with the default sample)
CASES: list[tuple[dict[str, Any], list[ValueType], list[ValueType]]] = [
    ({}, [INT, DBL, STR, STR], [INT, INT, BOOL, INT]),
    ({"has_header": False}, [INT, DBL, STR, STR], [INT, INT, BOOL, INT]),
    ({"null_values": ["NA"]}, [INT, DBL, STR, INT], [INT, INT, BOOL, INT]),
    ({"schema_overrides": {"x": "Int"}}, [INT, INT, STR, STR], [INT, INT, BOOL, INT]),
    # Every row inferred: no cell misfits its column, so strict never fails.
    ({"strict": True, "null_values": ["NA"]}, [INT, DBL, STR, INT], []),
    # Only the columns kept are inferred, each from its own field.
    ({"columns": ["flag", "x"]}, [DBL, STR], [INT, BOOL]),
    ({"columns": ["m", "n"], "null_values": ["NA"], "has_header": False, "column_names": ["n", "x", "flag", "m"]},
     [INT, INT], [INT, INT]),
]


@pytest.mark.parametrize(("options", "every", "default"), CASES)
def test_every_row_decides_the_types(options: dict[str, Any], every: list[ValueType], default: list[ValueType],
                                     tmp_path: Path) -> None:
    data = document(header=options.get("has_header", True))
    file, columns = pytavo.convert(data, sample_rows=None, report=True, **options)
    assert (file, columns) == pytavo.convert(data, sample_rows=HUGE, report=True, **options)
    assert types_of(file) == every
    assert [c.inferred for c in columns] == [c.name not in options.get("schema_overrides", {}) for c in columns]
    if default:
        assert types_of(pytavo.convert(data, **options)) == default
    else:
        with pytest.raises(ValueError, match="CSV value error"):
            pytavo.convert(data, **options)
    source = tmp_path / "in.csv"
    source.write_bytes(data)
    # The misfit in the last row is in the last chunk, short (3) or not.
    for threads in (1, 3):
        for chunk_size in (3, 64):
            summary = pytavo.convert_file(source, tmp_path / "out.tavo", sample_rows=None, threads=threads,
                                          chunk_size=chunk_size, **options)
            expected, reported = pytavo.convert(data, sample_rows=HUGE, chunk_size=chunk_size, report=True,
                                                **options)
            assert (tmp_path / "out.tavo").read_bytes() == expected, (threads, chunk_size)
            assert summary.columns == reported


def test_an_override_still_fails_a_strict_conversion() -> None:
    data = document()
    options: dict[str, Any] = {"strict": True, "schema_overrides": {"x": "Int"}}
    with pytest.raises(ValueError) as every:
        pytavo.convert(data, sample_rows=None, **options)
    with pytest.raises(ValueError) as huge:
        pytavo.convert(data, sample_rows=HUGE, **options)
    assert str(every.value) == str(huge.value)
    assert "'2.5' is not a valid Int value for column 'x'" in str(every.value)


def test_a_large_file_in_many_pieces_on_many_threads(tmp_path: Path) -> None:
    # Some 40 pieces of work: the types of each are merged, in any order.
    data = document(rows=400_000)
    source = tmp_path / "in.csv"
    source.write_bytes(data)
    done: list[int] = []
    summary = pytavo.convert_file(source, tmp_path / "out.tavo", sample_rows=None, threads=3,
                                  progress=lambda n, total: done.append(n))
    expected = pytavo.convert(data, sample_rows=HUGE)
    assert (tmp_path / "out.tavo").read_bytes() == expected
    assert types_of(expected) == [INT, DBL, STR, STR]
    assert summary.bytes_read == len(data)
    # Two readings, and progress never goes back.
    assert done == sorted(done) and done[-1] == len(data)


def test_text_in_another_encoding(tmp_path: Path) -> None:
    data = document().replace(b"maybe", "peut-être".encode()).decode().encode("utf-16")
    expected = pytavo.convert(data, sample_rows=HUGE, encoding="utf-16")
    assert types_of(expected) == [INT, DBL, STR, STR]
    assert pytavo.convert(data, sample_rows=None, encoding="utf-16") == expected
    (tmp_path / "in.csv").write_bytes(data)
    pytavo.convert_file(tmp_path / "in.csv", tmp_path / "out.tavo", sample_rows=None, encoding="utf-16")
    assert (tmp_path / "out.tavo").read_bytes() == expected


#: Documents that fail late: the first reading meets the failure, and the
#: conversion reports it as one reading of a sample of every row does.
LATE_FAILURES = [
    (document() + b"1,2,\xff,3\n", {}),
    (document() + b'1,2,"two\nlines \xc3\xa9\xc3",3\n', {}),
    (document() + b"1,2\n", {"column_names": ["a", "b", "c"]}),
    (document() + b"1,2,3,4\n", {"schema_overrides": {"nope": "Int"}}),
    # A high surrogate with no low one after it, in the last record.
    (("\ufeff" + document().decode()).encode("utf-16-le") + b"\x00\xd81\x00\n\x00", {"encoding": "utf-16"}),
]


@pytest.mark.parametrize(("data", "options"), LATE_FAILURES)
def test_a_failure_of_the_first_reading_is_the_conversions(data: bytes, options: dict[str, Any],
                                                           tmp_path: Path) -> None:
    with pytest.raises(ValueError) as huge:
        pytavo.convert(data, sample_rows=HUGE, **options)
    with pytest.raises(ValueError) as every:
        pytavo.convert(data, sample_rows=None, **options)
    assert str(every.value) == str(huge.value)
    source = tmp_path / "in.csv"
    source.write_bytes(data)
    for threads in (1, 3):
        with pytest.raises(ValueError) as streamed:
            pytavo.convert_file(source, tmp_path / "out.tavo", sample_rows=None, threads=threads, chunk_size=7,
                                **options)
        assert str(streamed.value) == str(huge.value)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]


def pipe_reader(data: bytes) -> Any:
    """The read end of a pipe that a thread fills with ``data``."""
    read_fd, write_fd = os.pipe()

    def feed() -> None:
        with open(write_fd, "wb") as out:
            try:
                out.write(data)
            except BrokenPipeError:
                pass

    threading.Thread(target=feed, daemon=True).start()
    return open(read_fd, "rb")


SOURCES = ["pipe", "subprocess", "gzip"]


def opened(kind: str, data: bytes, tmp_path: Path) -> tuple[Any, subprocess.Popen[bytes] | None]:
    if kind == "pipe":
        return pipe_reader(data), None
    if kind == "subprocess":
        (tmp_path / "in.bin").write_bytes(data)
        child = subprocess.Popen(["cat", str(tmp_path / "in.bin")], stdout=subprocess.PIPE)
        assert child.stdout is not None
        return child.stdout, child
    (tmp_path / "in.gz").write_bytes(gzip.compress(data))
    return gzip.open(tmp_path / "in.gz", "rb"), None


@pytest.mark.parametrize("kind", SOURCES)
@pytest.mark.parametrize("unnamed", [True, False])
@pytest.mark.parametrize("good", [True, False])
def test_a_source_read_once_is_copied_first_and_nothing_stays(kind: str, unnamed: bool, good: bool,
                                                             tmp_path: Path, monkeypatch: pytest.MonkeyPatch
                                                             ) -> None:
    monkeypatch.setattr(file_converter, "_unnamed_files", unnamed)
    data = document() + (b"" if good else b"1,2,\xff,3\n")
    out = tmp_path / "out"
    out.mkdir()
    source, child = opened(kind, data, tmp_path)
    before = sorted(tmp_path.iterdir())
    try:
        if good:
            pytavo.convert_file(source, out / "t.tavo", sample_rows=None, threads=3, chunk_size=64)
            assert (out / "t.tavo").read_bytes() == pytavo.convert(data, sample_rows=HUGE, chunk_size=64)
        else:
            with pytest.raises(ValueError) as failed:
                pytavo.convert_file(source, out / "t.tavo", sample_rows=None, threads=3, chunk_size=64)
            with pytest.raises(ValueError) as expected:
                pytavo.convert(data, sample_rows=HUGE)
            assert str(failed.value) == str(expected.value)
    finally:
        source.close()
        if child is not None:
            child.wait()
    assert sorted(p.name for p in out.iterdir()) == (["t.tavo"] if good else [])
    assert sorted(tmp_path.iterdir()) == before


def test_a_pipe_written_to_a_descriptor(tmp_path: Path) -> None:
    from pytavo.file_converter import convert_to_descriptor

    data = document()
    with open(tmp_path / "out.tavo", "wb") as target, pipe_reader(data) as source:
        convert_to_descriptor(source, target.fileno(), sample_rows=None)
    assert (tmp_path / "out.tavo").read_bytes() == pytavo.convert(data, sample_rows=HUGE)


def run_cli(*args: str, stdin: bytes = b"") -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([sys.executable, "-m", "pytavo", *args], input=stdin, capture_output=True, timeout=120)


def test_command_line(tmp_path: Path) -> None:
    data = document()
    source = tmp_path / "in.csv"
    source.write_bytes(data)
    result = run_cli("convert", "--sample-rows", "all", str(source), "-o", str(tmp_path / "all.tavo"), "-q")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "all.tavo").read_bytes() == pytavo.convert(data, sample_rows=None)
    # Standard input, copied first, to standard output.
    piped = run_cli("convert", "--sample-rows", "all", "-", "-q", stdin=data)
    assert piped.returncode == 0, piped.stderr
    assert piped.stdout == pytavo.convert(data, sample_rows=None)
    result = run_cli("convert", "--sample-rows", "5001", str(source), "-o", str(tmp_path / "n.tavo"), "-q")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "n.tavo").read_bytes() == pytavo.convert(data, sample_rows=5001)
    assert types_of((tmp_path / "n.tavo").read_bytes()) == [INT, DBL, BOOL, STR]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["all.tavo", "in.csv", "n.tavo"]


@pytest.mark.parametrize("value", ["ALL", "-1", "1.5", ""])
def test_command_line_refuses_other_values(value: str, tmp_path: Path) -> None:
    (tmp_path / "in.csv").write_bytes(b"a\n1\n")
    result = run_cli("convert", "--sample-rows", value, str(tmp_path / "in.csv"))
    assert result.returncode == 2
    message = result.stderr.decode()
    assert "--sample-rows" in message and "(give a count of rows, or 'all')" in message, message
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]


def test_sample_rows_of_the_wrong_type(tmp_path: Path) -> None:
    with pytest.raises(TypeError):
        pytavo.convert(b"a\n1\n", sample_rows="all")  # type: ignore[call-overload]
    with pytest.raises(TypeError):
        pytavo.convert_file(io.BytesIO(b"a\n1\n"), tmp_path / "t.tavo", sample_rows=1.5)  # type: ignore[arg-type]
    assert list(tmp_path.iterdir()) == []
