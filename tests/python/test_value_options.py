"""Tests of the options that change how cells are converted: ``null_values``
and ``schema_overrides`` on ``pytavo.convert``, ``convert_file`` and the
command line.

A conversion with null tokens is checked against the conversion of the same
document with those cells emptied (rewritten here with the ``csv`` module),
and ``convert_file`` against ``convert`` on 1 and 3 threads."""

from __future__ import annotations

import csv
import io
import random
import re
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
    # Tokens after the sample, in columns whose type takes them as values and
    # in one whose type refuses them.
    (b"n,b,d,m\n" + b"".join(b"%d,false,%d.5,%d\n" % (i, i, i) for i in range(150))
     + b"-999,true,NaN,NA\n7,TRUE,1e3,-999\n", ["-999", "true", "NaN", "NA"],
     [ValueType.Int, ValueType.Bool, ValueType.Double, ValueType.Int]),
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


#: (document, schema_overrides, null_values, per column: (type, inferred, values read back, first invalid))
OVERRIDE_CASES = [
    # One stray text inside the sample no longer makes the column String.
    (b"score,name\n1,a\nn/a,b\n3,c\n", {"score": "Int"}, None,
     [(ValueType.Int, False, [1, None, 3], ((2, "n/a"),)), (ValueType.String, True, ["a", "b", "c"], ())]),
    # With the text a null token, it is an empty cell instead.
    (b"score,name\n1,a\nn/a,b\n3,c\n", {"score": ValueType.Int}, ["n/a"],
     [(ValueType.Int, False, [1, None, 3], ()), (ValueType.String, True, ["a", "b", "c"], ())]),
    # Float, which inference never chooses.
    (b"x\n1.5\n-3.25\nabc\n", {"x": "Float"}, None, [(ValueType.Float, False, [1.5, -3.25, None], ((3, "abc"),))]),
    # String keeps the text of numbers; Long takes what Int cannot; Bool refuses other words.
    (b"zip,big,ok\n007,3000000000,TRUE\n10,1,yes\n", {"zip": "String", "big": "Long", "ok": "Bool"}, None,
     [(ValueType.String, False, ["007", "10"], ()), (ValueType.Long, False, [3000000000, 1], ()),
      (ValueType.Bool, False, [True, None], ((2, "yes"),))]),
    (b"d\n1\n2.5\n", {"d": "Double"}, None, [(ValueType.Double, False, [1.0, 2.5], ())]),
    # Every column of the name.
    (b"a,b,a\n1,2,x\n", {"a": "Int"}, None,
     [(ValueType.Int, False, [1], ()), (ValueType.Int, True, [2], ()), (ValueType.Int, False, [None], ((1, "x"),))]),
]


@pytest.mark.parametrize(("data", "types", "tokens", "want"), OVERRIDE_CASES)
def test_schema_overrides(data: bytes, types: dict[str, Any], tokens: list[str] | None,
                          want: list[tuple[ValueType, bool, list[Any], tuple[tuple[int, str], ...]]]) -> None:
    file, columns = pytavo.convert(data, schema_overrides=types, null_values=tokens, report=True)
    table = read_tavo(file)
    assert [(c.value_type, c.inferred, table.column(i).to_pylist(), c.first_invalid)
            for i, c in enumerate(columns)] == want
    assert [c.value_type for c in table.columns] == [w[0] for w in want]


@pytest.mark.parametrize(("types", "error", "message"), [
    ({"nope": "Int"}, ValueError, "schema_overrides: no column is named 'nope'"),
    ({"a": "Opaque128"}, ValueError, "schema_overrides: the type of column 'a' must be one of Bool, Int, Long, "
                                     "Float, Double, String, not 'Opaque128'"),
    ({"a": "int"}, ValueError, "not 'int'"),
    ({"a": 2}, TypeError, "schema_overrides must map to str or ValueType"),
    ([("a", "Int")], TypeError, "schema_overrides must be a mapping"),
])
def test_bad_schema_overrides(types: Any, error: type[Exception], message: str) -> None:
    with pytest.raises(error) as raised:
        pytavo.convert(b"a\n1\n", schema_overrides=types)
    assert message in str(raised.value)


#: Options that convert_file must take as convert does.
FILE_OPTIONS: list[dict[str, Any]] = [
    {"null_values": ["NA", "n/a", "-"]},
    {"schema_overrides": {"n": "Long", "x": "Float", "flag": "String"}},
    {"schema_overrides": {"n": "Int", "word": "Bool"}, "null_values": ["NA"]},
]


@pytest.mark.parametrize("options", FILE_OPTIONS)
@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("chunk_size", [3, 64])
def test_convert_file_takes_the_options_as_convert(tmp_path: Path, options: dict[str, Any], threads: int,
                                                   chunk_size: int) -> None:
    data = mixed(3, 3000)
    source = tmp_path / "in.csv"
    source.write_bytes(data)
    file, columns = pytavo.convert(data, chunk_size=chunk_size, sample_rows=50, report=True, **options)
    summary = pytavo.convert_file(source, tmp_path / "out.tavo", chunk_size=chunk_size, sample_rows=50,
                                  threads=threads, **options)
    assert (tmp_path / "out.tavo").read_bytes() == file
    assert summary.columns == columns
    # A name that is no column's fails there too.
    with pytest.raises(ValueError, match="no column is named 'zz'"):
        pytavo.convert_file(source, tmp_path / "bad.tavo", threads=threads, schema_overrides={"zz": "Int"})
    assert not (tmp_path / "bad.tavo").exists()


def run_cli(source: Path, target: Path, *flags: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "pytavo", "convert", str(source), "-o", str(target), *flags],
                          capture_output=True, text=True, check=False)


@pytest.mark.parametrize(("flags", "options"), [
    (["--null", "NA", "--null", "-"], {"null_values": ["NA", "-"]}),
    (["--type", "n=long", "--type", "x=Float"], {"schema_overrides": {"n": "Long", "x": "Float"}}),
    (["--type", "a=b=String", "--null", "x"], {"schema_overrides": {"a=b": "String"}, "null_values": ["x"]}),
])
def test_command_line_value_options(tmp_path: Path, flags: list[str], options: dict[str, Any]) -> None:
    source = tmp_path / "in.csv"
    source.write_bytes(b"n,x,a=b\n1,NA,3\n-,2,x\n3,x,5\n")
    target = tmp_path / "out.tavo"
    done = run_cli(source, target, "--quiet", *flags)
    assert done.returncode == 0, done.stderr
    assert target.read_bytes() == pytavo.convert(source.read_bytes(), **options)


@pytest.mark.parametrize(("flags", "message"), [
    (["--type", "n"], "--type 'n': expected NAME=TYPE"),
    (["--type", "n=Text"], "the type of column 'n' must be one of"),
])
def test_command_line_bad_types_are_usage_errors(tmp_path: Path, flags: list[str], message: str) -> None:
    source = tmp_path / "in.csv"
    source.write_bytes(b"n\n1\n")
    done = run_cli(source, tmp_path / "out.tavo", *flags)
    assert done.returncode == 2 and message in done.stderr


@pytest.mark.parametrize(("flags", "message"), [
    (["--type", "m=Int"], "schema_overrides: no column is named 'm'"),
    (["--columns", "m"], "columns: no column is named 'm'"),
])
def test_command_line_unknown_column_fails_that_input(tmp_path: Path, flags: list[str], message: str) -> None:
    source = tmp_path / "in.csv"
    source.write_bytes(b"n\n1\n")
    done = run_cli(source, tmp_path / "out.tavo", *flags)
    assert done.returncode == 1
    assert message in done.stderr
    assert not (tmp_path / "out.tavo").exists()


def where(error: str) -> tuple[str, str, str, str]:
    """(record, line, field, byte) of a parse or value error's message."""
    found = re.search(r"record (\d+) \(line (\d+), field:? (\d+), byte:? (\d+)\)", error)
    assert found is not None, error
    return found.group(1), found.group(2), found.group(3), found.group(4)


def failure(data: bytes, **options: Any) -> str:
    with pytest.raises(ValueError) as raised:
        pytavo.convert(data, **options)
    return str(raised.value)


#: Layouts of a document whose record 3 (field 1) holds MISFIT; the strict
#: error must place it where a parse error of that record is placed.
LAYOUTS = [
    (b"a,b\n1,2\n3,4\n5,MISFIT\n6,7\n", {}),
    (b"a,b\r\n1,2\r\n\r\n3,4\r\n\n\n5,MISFIT\r\n", {}),
    (b'junk\nmore "junk\na,b\n"x\ny",1\n#c\n3,4\n#c\n\n5,MISFIT\n', {"skip_rows": 2, "comment_prefix": "#"}),
    (b"\xef\xbb\xbfa;b\n1;2\n3;4\n5;MISFIT\n", {"separator": ";"}),
]


@pytest.mark.parametrize(("layout", "options"), LAYOUTS)
@pytest.mark.parametrize("chunk_size", [1, 2, 10000])
def test_strict_places_a_misfit_as_a_parse_error(layout: bytes, options: dict[str, Any], chunk_size: int) -> None:
    types = {"b": "Int"}
    value = failure(layout.replace(b"MISFIT", b"ab'c"), strict=True, schema_overrides=types, chunk_size=chunk_size,
                    **options)
    parse = failure(layout.replace(b"MISFIT", b"\xff"), chunk_size=chunk_size, **options)
    assert where(value) == where(parse)
    assert where(value)[0] == "3" and where(value)[2] == "1"
    assert value.startswith("CSV value error: record 3 (line ")
    assert value.endswith("): \"ab'c\" is not a valid Int value for column 'b'")
    # The file converter places it alike, wherever its pieces begin.
    for threads in (1, 3):
        with pytest.raises(ValueError) as streamed:
            pytavo.inspect(layout.replace(b"MISFIT", b"ab'c"), strict=True, schema_overrides=types,
                           chunk_size=chunk_size, threads=threads, **options)
        assert str(streamed.value) == value
    # Without strict the cell is stored as invalid.
    _, columns = pytavo.convert(layout.replace(b"MISFIT", b"x"), schema_overrides=types, report=True, **options)
    assert columns[1].first_invalid == ((3, "x"),)


#: (document, options, the message; None: no failure)
STRICT_CASES: list[tuple[bytes, dict[str, Any], str | None]] = [
    # Inferred from the sample, a later misfit; the last record of the last chunk.
    (b"n\n1\n2\nx\n", {"sample_rows": 2, "chunk_size": 2},
     "CSV value error: record 3 (line 4, field 0, byte 6): 'x' is not a valid Int value for column 'n'"),
    # Inside the sample, under an override.
    (b"n,m\n1,2\nx,y\n", {"schema_overrides": {"m": "Double"}},
     "CSV value error: record 2 (line 3, field 1, byte 8): 'y' is not a valid Double value for column 'm'"),
    # The first in document order: the earlier record, then the lower field.
    (b"p,q\n1,2\n1,x\ny,z\n", {"schema_overrides": {"p": "Int", "q": "Int"}},
     "CSV value error: record 2 (line 3, field 1, byte 8): 'x' is not a valid Int value for column 'q'"),
    (b"p,q\n1,2\ny,z\n", {"schema_overrides": {"p": "Bool", "q": "Int"}},
     "CSV value error: record 1 (line 2, field 0, byte 4): '1' is not a valid Bool value for column 'p'"),
    # Names and texts as Python writes them.
    (b"it's\n1\n\"a\nb\"\n", {"schema_overrides": {"it's": "Long"}},
     "CSV value error: record 2 (line 3, field 0, byte 7): 'a\\nb' is not a valid Long value for column \"it's\""),
    # Empty cells and null tokens are not misfits; String takes every text.
    (b"n,s\n1,x\n,y\nNA,z\n", {"sample_rows": 1, "null_values": ["NA"]}, None),
    (b"n\n1\n", {"schema_overrides": {"n": "String"}}, None),
    # A misfit before an unreadable record fails first; one after it does not.
    (b"n\n1\nx\n\xff\n", {"sample_rows": 1},
     "CSV value error: record 2 (line 3, field 0, byte 4): 'x' is not a valid Int value for column 'n'"),
    (b"n\n1\n\xff\nx\n", {"sample_rows": 1}, "CSV parse error: CSV parse error: record 2 (line 3"),
]


@pytest.mark.parametrize(("data", "options", "message"), STRICT_CASES)
def test_strict(data: bytes, options: dict[str, Any], message: str | None) -> None:
    if message is None:
        assert pytavo.convert(data, strict=True, **options) == pytavo.convert(data, **options)
        return
    assert failure(data, strict=True, **options).startswith(message)
    if b"\xff" not in data:
        pytavo.convert(data, **options)  # stored as invalid by default


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("chunk_size", [2, 100])
def test_convert_file_fails_on_the_first_misfit_in_document_order(tmp_path: Path, threads: int,
                                                                   chunk_size: int) -> None:
    rows = [str(i) for i in range(30000)]
    rows[12000] = "late"
    rows[25000] = "later"
    rows[28000] = "\udcff"
    data = ("n\n" + "\n".join(rows) + "\n").encode("utf-8", "surrogateescape")
    source = tmp_path / "in.csv"
    source.write_bytes(data)
    message = failure(data, strict=True, chunk_size=chunk_size)
    assert message.startswith("CSV value error: record 12001 (line 12002, field 0, byte ")
    with pytest.raises(ValueError) as raised:
        pytavo.convert_file(source, tmp_path / "out.tavo", strict=True, chunk_size=chunk_size, threads=threads)
    assert str(raised.value) == message
    assert not (tmp_path / "out.tavo").exists()


def test_command_line_strict(tmp_path: Path) -> None:
    source = tmp_path / "in.csv"
    source.write_bytes(b"n\n1\nx\n")
    done = run_cli(source, tmp_path / "out.tavo", "--strict", "--sample-rows", "1")
    assert done.returncode == 1
    assert "CSV value error: record 2 (line 3, field 0, byte 4): 'x' is not a valid Int value for column 'n'" \
        in done.stderr
