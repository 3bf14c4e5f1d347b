"""Tests of ``pytavo.inspect``: a whole conversion that writes nothing and
returns what ``convert_file`` returns for the same source and options."""

from __future__ import annotations

import gzip
import io
import os
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

import pytavo
from pytavo import ValueType

DOCUMENT = (b"id,score,label\n"
            + b"".join(b"%d,%d,w%d\n" % (i, i * 7, i) for i in range(1, 40))
            + b"40,n/a,late\n41,,x\n42,3.5,y\n")

OPTION_CASES: list[dict[str, Any]] = [
    {},
    {"sample_rows": 5, "chunk_size": 7},
    {"null_values": ["n/a"]},
    {"schema_overrides": {"id": "Long", "score": "Double"}},
    {"schema_overrides": {"label": "Int"}, "null_values": ["late"]},
    {"separator": ";", "quote_char": None},
    {"has_header": False},
    {"column_names": ["a", "b", "c"], "skip_rows": 1, "has_header": False},
]


@pytest.mark.parametrize("options", OPTION_CASES)
def test_summary_is_convert_files(tmp_path: Path, options: dict[str, Any]) -> None:
    source = tmp_path / "in.csv"
    source.write_bytes(DOCUMENT)
    written = pytavo.convert_file(source, tmp_path / "out.tavo", threads=2, **options)
    before = sorted(os.listdir(tmp_path))
    for given in (source, str(source), DOCUMENT, bytearray(DOCUMENT), memoryview(DOCUMENT), io.BytesIO(DOCUMENT)):
        assert pytavo.inspect(given, threads=2, **options) == written
    assert sorted(os.listdir(tmp_path)) == before
    assert written.bytes_written == (tmp_path / "out.tavo").stat().st_size


def test_reports_what_the_file_would_lose() -> None:
    summary = pytavo.inspect(DOCUMENT, sample_rows=10)
    assert summary.rows == 42
    assert [(c.name, c.value_type, c.inferred) for c in summary.columns] == [
        ("id", ValueType.Int, True), ("score", ValueType.Int, True), ("label", ValueType.String, True)]
    score = summary.columns[1]
    assert (score.empty_cells, score.invalid_cells, score.first_invalid) == (1, 2, ((40, "n/a"), (42, "3.5")))


def test_streams_are_read_once_from_where_they_are(tmp_path: Path) -> None:
    packed = tmp_path / "in.csv.gz"
    packed.write_bytes(gzip.compress(DOCUMENT))
    with gzip.open(packed, "rb") as f:
        assert pytavo.inspect(f) == pytavo.inspect(DOCUMENT)
    reader = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdout.buffer.write(sys.stdin.buffer.read())"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert reader.stdin is not None and reader.stdout is not None
    reader.stdin.write(DOCUMENT)
    reader.stdin.close()
    try:
        assert pytavo.inspect(reader.stdout) == pytavo.inspect(DOCUMENT)
    finally:
        reader.stdout.close()
        reader.wait()


@pytest.mark.parametrize(("data", "options", "message"), [
    (DOCUMENT, {"strict": True, "sample_rows": 10},
     "CSV value error: record 40 (line 41, field 1, byte 411): 'n/a' is not a valid Int value for column 'score'"),
    (b"a,b\n1,\xff\n", {}, None),
    (b"a,\xff\n1,2\n", {}, None),
    (DOCUMENT, {"schema_overrides": {"nope": "Int"}}, "schema_overrides: no column is named 'nope'"),
    (DOCUMENT, {"chunk_size": 0}, "chunk_size must be at least 1"),
])
def test_fails_as_convert_does(data: bytes, options: dict[str, Any], message: str | None) -> None:
    with pytest.raises(ValueError) as converting:
        pytavo.convert(data, **options)
    with pytest.raises(ValueError) as inspecting:
        pytavo.inspect(data, **options)
    assert str(inspecting.value) == str(converting.value)
    if message is not None:
        assert str(inspecting.value) == message
