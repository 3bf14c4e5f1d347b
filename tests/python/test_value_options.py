"""Tests of the options that change how cells are converted: ``null_values``
on ``pytavo.convert``, ``convert_file`` and the command line.

A conversion with null tokens is checked against the conversion of the same
document with those cells emptied (rewritten here with the ``csv`` module),
and ``convert_file`` against ``convert`` on 1 and 3 threads."""

from __future__ import annotations

import csv
import io
import random
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

import pytavo
from pytavo import ValueType, read_tavo


def emptied(data: bytes, tokens: list[str]) -> bytes:
    """The document with every cell (but the header's) that is a token made empty."""
    records = list(csv.reader(io.StringIO(data.decode(), newline="")))
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(records[0])
    for record in records[1:]:
        writer.writerow(["" if cell in tokens else cell for cell in record])
    return out.getvalue().encode()


def mixed(seed: int, rows: int) -> bytes:
    rng = random.Random(seed)
    lines = ["n,x,word,flag"]
    for _ in range(rows):
        lines.append(",".join([
            rng.choice([str(rng.randint(0, 99)), "NA", "n/a", "", "-"]),
            rng.choice([f"{rng.randint(0, 9)}.5", "NA", '"NA"']),
            rng.choice(["a", "NA", "b"]),
            rng.choice(["true", "false", "n/a"]),
        ]))
    return ("\n".join(lines) + "\n").encode()


#: (document, null_values, the types it gives)
NULL_CASES = [
    # Tokens inside the sample are left out of inference: the column stays numeric.
    (b"n,x\n1,NA\nNA,2.5\nn/a,\n", ["NA", "n/a"], [ValueType.Int, ValueType.Double]),
    # A quoted token is a token; one with a space is not.
    (b'n\n1\n"NA"\n', ["NA"], [ValueType.Int]),
    (b"n\n1\nNA \n", ["NA"], [ValueType.String]),
    # A column of only tokens is String, as one of only empty cells is.
    (b"n,m\nNA,1\nNA,2\n", ["NA"], [ValueType.String, ValueType.Int]),
    # Header names are never tokens; an empty token changes nothing.
    (b"NA\n1\n", ["NA", ""], [ValueType.Int]),
    (mixed(1, 200), ["NA", "n/a", "-"], [ValueType.Int, ValueType.Double, ValueType.String, ValueType.Bool]),
    (mixed(2, 50), [], [ValueType.String, ValueType.String, ValueType.String, ValueType.String]),
]


@pytest.mark.parametrize(("data", "tokens", "types"), NULL_CASES)
@pytest.mark.parametrize("chunk_size", [2, 10000])
def test_null_tokens_are_empty_cells(data: bytes, tokens: list[str], types: list[ValueType],
                                     chunk_size: int) -> None:
    file, columns = pytavo.convert(data, null_values=tokens, chunk_size=chunk_size, sample_rows=100,
                                   report=True)
    assert file == pytavo.convert(emptied(data, tokens), chunk_size=chunk_size, sample_rows=100)
    assert [c.value_type for c in read_tavo(file).columns] == types
    _, plain = pytavo.convert(emptied(data, tokens), chunk_size=chunk_size, sample_rows=100, report=True)
    assert columns == plain


def test_null_tokens_after_decoding_and_unquoting() -> None:
    data = 'n;x\n1;é\n2;\'é\'\n'.encode("cp1252")
    file = pytavo.convert(data, separator=";", quote_char="'", encoding="cp1252", null_values=["é"])
    assert file == pytavo.convert(b"n,x\n1,\n2,\n")


@pytest.mark.parametrize("bad", ["NA", b"NA", [1], ["NA", None]])
def test_null_values_of_the_wrong_type(bad: Any) -> None:
    with pytest.raises(TypeError, match="null_values"):
        pytavo.convert(b"a\n1\n", null_values=bad)


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("chunk_size", [3, 64])
def test_convert_file_takes_null_values_as_convert(tmp_path: Path, threads: int, chunk_size: int) -> None:
    data = mixed(3, 3000)
    source = tmp_path / "in.csv"
    source.write_bytes(data)
    tokens = ["NA", "n/a", "-"]
    file, columns = pytavo.convert(data, null_values=tokens, chunk_size=chunk_size, sample_rows=50, report=True)
    summary = pytavo.convert_file(source, tmp_path / "out.tavo", null_values=tokens, chunk_size=chunk_size,
                                  sample_rows=50, threads=threads)
    assert (tmp_path / "out.tavo").read_bytes() == file
    assert summary.columns == columns


def test_command_line_null(tmp_path: Path) -> None:
    source = tmp_path / "in.csv"
    source.write_bytes(b"n,x\n1,NA\n-,2\n3,x\n")
    target = tmp_path / "out.tavo"
    done = subprocess.run([sys.executable, "-m", "pytavo", "convert", str(source), "-o", str(target),
                           "--null", "NA", "--null", "-"], capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    assert target.read_bytes() == pytavo.convert(source.read_bytes(), null_values=["NA", "-"])
