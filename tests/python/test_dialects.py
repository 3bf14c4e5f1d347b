"""Tests of the dialect options: ``pytavo.convert``, the same options of
``convert_file`` and the command line's flags.

With every option at its default, ``convert`` is ``csv_to_tavo``, errors
included; each option reads its documents as a plain comma-separated UTF-8
document with a header reads; ``convert_file`` writes what ``convert``
returns, from a path or a pipe, on any number of threads."""

from __future__ import annotations

import os
import random
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any

import pytest

import pytavo
from pytavo import _stream, cli, csv_to_tavo, read_tavo

REPO = Path(__file__).resolve().parents[2]
#: Documents of the repository: the fuzz targets' seeds and the examples.
CORPUS = sorted(p for d in ("tests/fuzz/corpus/convert", "tests/fuzz/corpus/csv_reader", "examples")
                for p in (REPO / d).iterdir() if p.is_file())


def outcome(call: Any, *args: Any, **kwargs: Any) -> bytes | str:
    """The bytes a conversion returns, or its ValueError's message."""
    try:
        return call(*args, **kwargs)
    except ValueError as e:
        return f"ValueError: {e}"


@pytest.mark.parametrize("path", CORPUS, ids=lambda p: p.name)
def test_defaults_are_csv_to_tavo_byte_for_byte_errors_included(path: Path) -> None:
    data = path.read_bytes()
    for chunk_size, sample_rows in ((10000, 1000), (1, 0), (3, 2)):
        assert outcome(pytavo.convert, data, chunk_size=chunk_size, sample_rows=sample_rows) == \
            outcome(csv_to_tavo, data, chunk_size, sample_rows)
    assert outcome(pytavo.convert, data, chunk_size=0) == outcome(csv_to_tavo, data, 0)


PLAIN = b'id,name,note\n1,alpha,"a, b"\n2,beta,x"y\n'

#: (document, options, the comma-separated UTF-8 document with a header it reads as)
CASES = [
    # A separator inside quotes; a quote character inside an unquoted field.
    (b'id\tname\tnote\n1\talpha\t"a, b"\n2\tbeta\tx"y\n', {"separator": "\t"}, PLAIN),
    (b"id;name;note\n1;alpha;'a, b'\n2;beta;x\"y\n", {"separator": ";", "quote_char": "'"}, PLAIN),
    (b'id|name|note\n1|"tab\there"|"a|b"\n', {"separator": "|"}, b'id,name,note\n1,tab\there,a|b\n'),
    (b"id,name\n1,it's\n'2','x,y'\n", {"quote_char": "'"}, b'id,name\n1,it\'s\n2,"x,y"\n'),
    # quote_char=None: a quote is text, fields end only at the separator.
    (b'id,name\n1,"alpha\n2,say "hi"\n', {"quote_char": None}, b'id,name\n1,"""alpha"\n2,"say ""hi"""\n'),
    # No header: column_1..column_W from the first record, later ones cut or padded.
    (b"1,2\n3\n4,5,6\n", {"has_header": False}, b"column_1,column_2\n1,2\n3\n4,5\n"),
    (b"1,2\n3,4\n", {"has_header": False, "column_names": ["a", "b"]}, b"a,b\n1,2\n3,4\n"),
    (b"x,y\n1,2\n", {"column_names": ["a", "b"]}, b"a,b\n1,2\n"),
    # Lines to skip: every line end, a BOM before them, quotes not read in them.
    (b"title\rmore\r\"\ra,b\r1,2\r", {"skip_rows": 3}, b"a,b\n1,2\n"),
    (b"t1\r\n\r\na,b\r\n1,2", {"skip_rows": 2}, b"a,b\n1,2\n"),
    (b"\xef\xbb\xbfExported \"by\nsep=,\na,b\n1,2\n", {"skip_rows": 2}, b"a,b\n1,2\n"),
    (b"only\nlines\n", {"skip_rows": 5}, b""),
    # Comment lines, before the header too; inside a quoted field they are data.
    (b'# made "today\na,b\n#x\n1,"two\n# lines"\n## y\n3,4\n', {"comment_prefix": "#"},
     b'a,b\n1,"two\n# lines"\n3,4\n'),
    (b"//c\r\na,b\r\n/x,1\r\n//\r\n", {"comment_prefix": "//"}, b"a,b\n/x,1\n"),
    (b"a,b\n1,#2\n#", {"comment_prefix": "#"}, b"a,b\n1,#2\n"),
    # Encodings, transcoded to UTF-8 before the text is read.
    ("a,b\n\u00e9,\u20ac\n".encode("utf-16"), {"encoding": "utf-16"}, "a,b\n\u00e9,\u20ac\n".encode()),
    ("a,b\n\u00e9,\U0001f600\n".encode("utf-16-le"), {"encoding": "utf-16"}, "a,b\n\u00e9,\U0001f600\n".encode()),
    ("a\n\u00e9\n".encode("utf-16-be"), {"encoding": "utf-16"}, None),  # big-endian needs its mark
    (b"\xfe\xff" + "a\n\u00e9\n".encode("utf-16-be"), {"encoding": "utf-16"}, "a\n\u00e9\n".encode()),
    (b"\xff\xfe" + "\ufeffa\n1\n".encode("utf-16-le"), {"encoding": "utf-16"}, b"a\n1\n"),
    (b"a\n\x81\x8d\x8f\x90\x9d\x80\xe9\n", {"encoding": "cp1252"},
     "a\n\u0081\u008d\u008f\u0090\u009d\u20ac\u00e9\n".encode()),
    (b"a\n\x80\xe9\n", {"encoding": "latin-1"}, "a\n\u0080\u00e9\n".encode()),
    (b"a\n\xff\xc3(\xe2\x82\n", {"encoding": "utf8-lossy"},
     b"a\n\xff\xc3(\xe2\x82\n".decode("utf-8", "replace").encode()),
    (b"\xef\xbb\xbfa\n\xe9\n", {"encoding": "latin-1"}, "\u00ef\u00bb\u00bfa\n\u00e9\n".encode()),
]


@pytest.mark.parametrize(("document", "options", "plain"), CASES)
def test_each_option_reads_as_the_plain_document(document: bytes, options: dict[str, Any],
                                                 plain: bytes | None) -> None:
    got = pytavo.convert(document, chunk_size=2, sample_rows=5, **options)
    if plain is None:
        assert got != csv_to_tavo("a\n\u00e9\n".encode(), 2, 5)
        return
    assert got == csv_to_tavo(plain, 2, 5)


@pytest.mark.parametrize(("document", "options", "message"), [
    # Record numbers count records only; {line} every line, {byte} where the
    # record's reading began (comment lines before it consumed in that read).
    (b"skip\nskip\na,b\n#c\n1,\xff\n", {"skip_rows": 2, "comment_prefix": "#"},
     "CSV parse error: CSV parse error: record 1 (line 4, field: 1, byte: 14): invalid utf-8: "
     "invalid UTF-8 in field 1 near byte index 0"),
    (b"skip\r\n\xff,b\n", {"skip_rows": 1},
     "CSV header error: CSV parse error: record 0 (line 2, field: 0, byte: 6): invalid utf-8: "
     "invalid UTF-8 in field 0 near byte index 0"),
    (b"#c\n\n\xff,b\n", {"comment_prefix": "#", "has_header": False},
     "CSV parse error: CSV parse error: record 0 (line 1, field: 0, byte: 0): invalid utf-8: "
     "invalid UTF-8 in field 0 near byte index 0"),
    # The width is the transcoded first record's.
    (b"\x80\n1\n", {"encoding": "cp1252", "column_names": ["a", "b"]},
     "column_names has 2 names, but the table has 1 column"),
    (b"a\x00\n\x00\x00", {"encoding": "utf-16"}, "invalid UTF-16 at byte 4: odd number of bytes"),
    (b"\xff\xfea\x00\n\x00\x00\xdc", {"encoding": "utf-16"},
     "invalid UTF-16 at byte 6: unpaired surrogate 0xDC00"),
])
def test_failures_and_their_positions(document: bytes, options: dict[str, Any], message: str) -> None:
    assert outcome(pytavo.convert, document, **options) == f"ValueError: {message}"


@pytest.mark.parametrize(("options", "error", "message"), [
    ({"separator": "::"}, ValueError, "separator must be one ASCII character other than NUL, CR and LF"),
    ({"separator": "\r"}, ValueError, "separator must be one ASCII character other than NUL, CR and LF"),
    ({"separator": "\u00e9"}, ValueError, "separator must be one ASCII character other than NUL, CR and LF"),
    ({"separator": '"'}, ValueError, "quote_char must differ from the separator"),
    ({"quote_char": "''"}, ValueError, "quote_char must be one ASCII character other than NUL, CR and LF, or None"),
    ({"comment_prefix": ""}, ValueError, "comment_prefix must be a non-empty text without CR or LF, or None"),
    ({"encoding": "utf-8"}, ValueError, 'encoding must be one of "utf8", "utf8-lossy", "latin-1", "cp1252", '
                                        '"utf-16", not "utf-8"'),
    ({"skip_rows": -1}, ValueError, "skip_rows must be 0 or more, not -1"),
    ({"column_names": ["a"]}, ValueError, "column_names has 1 name, but the table has 2 columns"),
    ({"separator": 44}, TypeError, "separator must be a str, not int"),
    ({"quote_char": b'"'}, TypeError, "quote_char must be a str or None, not bytes"),
    ({"has_header": 0}, TypeError, "has_header must be a bool, not int"),
    ({"column_names": "ab"}, TypeError, "column_names must be a sequence of str or None, not str"),
    ({"column_names": ["a", 1]}, TypeError, "column_names must hold str items, not int"),
])
def test_bad_options_name_the_option(options: dict[str, Any], error: type[Exception], message: str,
                                     tmp_path: Path) -> None:
    # The document would fail the reading: the options fail first.
    document = b"a,b\n1,\xff\n"
    with pytest.raises(error) as raised:
        pytavo.convert(document, **options)
    assert str(raised.value) == message
    with pytest.raises(error) as raised:
        pytavo.convert_file(_write(tmp_path / "in.csv", document), tmp_path / "out.tavo", **options)
    assert str(raised.value) == message
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]


def _write(path: Path, data: bytes) -> Path:
    path.write_bytes(data)
    return path


def random_document(rng: random.Random, options: dict[str, Any]) -> bytes:
    """A table written in the options' dialect, with the corners of each."""
    sep = options.get("separator", ",")
    quote = options.get("quote_char", '"')
    eol = rng.choice(["\n", "\r\n", "\r"])
    cells = ["1", "-2", "2.5", "true", "", "x", "\u00e9t\u00e9", "#c", f"a{sep}b", "q\"r", "s't", "l\nm"]
    lines = [f"pre {quote or ''}amble{eol}" for _ in range(options.get("skip_rows", 0))]
    prefix = options.get("comment_prefix")
    width = rng.randrange(1, 4)
    for row in range(rng.randrange(0, 400)):
        if prefix is not None and rng.random() < 0.1:
            lines.append(f"{prefix} a {quote or ''} comment{eol}")
        fields = []
        for column in range(width if rng.random() > 0.05 else rng.randrange(1, 5)):
            cell = rng.choice(cells) if row else f"h{column}"
            special = sep in cell or "\n" in cell or (quote and quote in cell) or \
                (column == 0 and prefix is not None and cell.startswith(prefix))
            if special and quote is None:
                cell = "y"
            elif special:
                cell = quote + cell.replace(quote, quote * 2) + quote
            fields.append(cell)
        lines.append(sep.join(fields) + eol)
    text = "".join(lines)
    if rng.random() < 0.1:
        text = "\ufeff" + text
    encoding = options.get("encoding", "utf8")
    if encoding in ("latin-1", "cp1252"):
        return text.replace("\ufeff", "").encode(encoding)
    if encoding == "utf-16":
        return text.encode(rng.choice(["utf-16", "utf-16-le"]))
    data = text.encode()
    if rng.random() < 0.05:
        data = data[: len(data) // 2] + b"\xff" + data[len(data) // 2:]
    return data


OPTIONS = [
    {},
    {"separator": "\t"},
    {"separator": ";", "quote_char": "'"},
    {"separator": "|", "quote_char": None},
    {"has_header": False},
    {"has_header": False, "column_names": ["a", "b"]},
    {"skip_rows": 2},
    {"comment_prefix": "#"},
    {"comment_prefix": "//", "skip_rows": 1, "separator": ";"},
    {"encoding": "utf8-lossy"},
    {"encoding": "latin-1"},
    {"encoding": "cp1252", "separator": "\t"},
    {"encoding": "utf-16", "comment_prefix": "#"},
]


class _Pipe:
    """A pipe whose writing end a thread fills with ``data``: a source that
    can be read only once, as it arrives."""

    def __init__(self, data: bytes) -> None:
        self.read_fd, write_fd = os.pipe()
        self._thread = threading.Thread(target=self._fill, args=(write_fd, data))
        self._thread.start()

    @staticmethod
    def _fill(fd: int, data: bytes) -> None:
        with os.fdopen(fd, "wb") as f:
            try:
                f.write(data)
            except BrokenPipeError:
                pass

    def __enter__(self) -> Any:
        self.file = os.fdopen(self.read_fd, "rb", buffering=0)
        return self.file

    def __exit__(self, *exc: object) -> None:
        self.file.close()
        self._thread.join()


@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: ",".join(f"{k}={v!r}" for k, v in o.items()) or "defaults")
def test_convert_file_writes_what_convert_returns(options: dict[str, Any], tmp_path: Path) -> None:
    rng = random.Random(repr(options))
    for round_ in range(6):
        document = random_document(rng, options)
        chunk_size = rng.choice([1, 7, 100, 10000])
        sample_rows = rng.choice([0, 5, 1000])
        expected = outcome(pytavo.convert, document, chunk_size=chunk_size, sample_rows=sample_rows, **options)
        source = _write(tmp_path / "in.csv", document)
        target = tmp_path / "out.tavo"
        for threads in (1, 3):
            got = outcome(pytavo.convert_file, source, target, chunk_size=chunk_size, sample_rows=sample_rows,
                          threads=threads, **options)
            _assert_wrote(got, target, expected, (round_, threads))
        with _Pipe(document) as pipe:
            got = outcome(pytavo.convert_file, pipe, target, chunk_size=chunk_size, sample_rows=sample_rows,
                          threads=2, **options)
        _assert_wrote(got, target, expected, (round_, "pipe"))


def _assert_wrote(got: Any, target: Path, expected: bytes | str, where: Any) -> None:
    if isinstance(expected, str):
        assert got == expected, where
    else:
        assert not isinstance(got, str), (got, where)
        assert target.read_bytes() == expected, where


def test_a_large_document_streams_every_option_on_many_threads(tmp_path: Path) -> None:
    # Several pieces of work (2 MiB each), comment lines and quoted line
    # breaks throughout, in Windows-1252.
    rows = "".join(f"{i};'n\u00e9;\n{i}';{i}.5\r\n" + ("# note 'x\r\n" if i % 7 == 0 else "")
                   for i in range(150_000))
    document = ("title 'x\r\nid;name;v\r\n" + rows).encode("cp1252")
    assert len(document) > 4 << 20
    options = {"separator": ";", "quote_char": "'", "comment_prefix": "#", "skip_rows": 1, "encoding": "cp1252"}
    expected = pytavo.convert(document, chunk_size=500, **options)
    assert read_tavo(expected).num_rows == 150_000
    source = _write(tmp_path / "big.csv", document)
    for threads in (1, 8):
        pytavo.convert_file(source, tmp_path / "big.tavo", chunk_size=500, threads=threads, **options)
        assert (tmp_path / "big.tavo").read_bytes() == expected


def test_field_counts() -> None:
    counts = _stream.field_counts
    assert counts(b'a,b\n1,"x,\ny",3\n\n4', ",", '"', 0, None, 10) == [2, 3, 1]
    assert counts(b'a,b\n1,"open', ",", '"', 0, None, 10) == [2]  # cut inside quotes: left out
    assert counts(b"t\na;b\n#c\n1;2;3\n", ";", None, 1, "#", 10) == [2, 3]
    assert counts(b"a,b\n1\n2\n", ",", '"', 0, None, 2) == [2, 1]
    assert counts(b"a,b\n1,\xff\n", ",", '"', 0, None, 10) == [2]  # stops before text that is not UTF-8
    with pytest.raises(ValueError, match="separator must be"):
        counts(b"a", "ab", '"', 0, None, 1)


# --------------------------------------------------------------------------
# The command line


def test_the_command_line_takes_every_option(tmp_path: Path) -> None:
    document = "t\n# note\nx;y\n1;'\u00e9, b'\n".encode("cp1252")
    source = _write(tmp_path / "in.txt", document)
    target = tmp_path / "out.tavo"
    flags = ["--separator", ";", "--quote", "'", "--skip-rows", "1", "--comment", "#", "--encoding", "cp1252",
             "--column-names", 'id,"last, first"']
    assert cli.main(["convert", str(source), "-o", str(target), *flags]) == cli.EXIT_OK
    assert target.read_bytes() == pytavo.convert(document, separator=";", quote_char="'", skip_rows=1,
                                                 comment_prefix="#", encoding="cp1252",
                                                 column_names=["id", "last, first"])
    tabbed = _write(tmp_path / "t.tsv", b"1\t\"2\n")
    assert cli.main(["convert", str(tabbed), "-o", str(target), "--separator", "tab", "--no-header",
                     "--quote", ""]) == cli.EXIT_OK
    assert target.read_bytes() == pytavo.convert(b"1\t\"2\n", separator="\t", has_header=False, quote_char=None)


@pytest.mark.parametrize(("flags", "message"), [
    (["--separator", "ab"], "separator must be one ASCII character other than NUL, CR and LF"),
    (["--quote", ","], "quote_char must differ from the separator"),
    (["--comment", ""], "comment_prefix must be a non-empty text without CR or LF, or None"),
    (["--encoding", "ebcdic"], "invalid choice"),
    (["--skip-rows", "-1"], "must not be negative"),
])
def test_a_bad_option_is_a_usage_error(flags: list[str], message: str, tmp_path: Path) -> None:
    source = _write(tmp_path / "in.csv", b"a,b\n1,2\n")
    done = subprocess.run([sys.executable, "-m", "pytavo", "convert", str(source), *flags],
                          capture_output=True, cwd=tmp_path)
    assert done.returncode == cli.EXIT_USAGE
    assert message in done.stderr.decode()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]


def test_wrong_column_names_fail_the_conversion(tmp_path: Path) -> None:
    source = _write(tmp_path / "in.csv", b"a,b\n1,2\n")
    done = subprocess.run([sys.executable, "-m", "pytavo", "convert", str(source), "--column-names", "x"],
                          capture_output=True, cwd=tmp_path)
    assert done.returncode == cli.EXIT_FAILURE
    assert "column_names has 1 name, but the table has 2 columns" in done.stderr.decode()
