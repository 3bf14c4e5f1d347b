"""Tests of dialect detection, ``pytavo.sniff``, with ``--sniff`` on the
command line and the field counts it weighs dialects by.

The real CSV files of tests/data/csv (see the README there) are written out
again in every dialect detection knows, sniffed, converted with the options
detected and compared with the conversion of the original.
"""

from __future__ import annotations

import codecs
import csv
import gzip
import io
import itertools
import subprocess
import sys
from pathlib import Path

import pytest

import pytavo
from pytavo import _stream
from pytavo.sniff import HEAD_BYTES

DATA = Path(__file__).resolve().parent.parent / "data" / "csv"
DATASETS = ["statecrime", "longley", "stations"]
PREAMBLE = ["Analyst's copy, not for release", "Exported 2024-05-01"]
#: Line ends by separator, so that each kind is met.
LINE_ENDS = {",": "\n", "\t": "\r\n", ";": "\r", "|": "\n"}
#: How fields are quoted: the quote character, and whether every field is quoted
#: or only those that need it.
STYLES = {"dq": ('"', False), "dq-all": ('"', True), "sq": ("'", False), "sq-all": ("'", True), "none": (None, False)}
ENCODINGS = ["utf-8", "utf-16-le", "utf-16-be", "cp1252"]


def records(name: str) -> list[list[str]]:
    with open(DATA / f"{name}.csv", encoding="utf-8", newline="") as f:
        return list(csv.reader(f, strict=True))


def render(rows: list[list[str]], separator: str = ",", quote: str | None = '"', quote_all: bool = False,
           line_end: str = "\n") -> str:
    """The rows written in a dialect; quoting where needed as the conversion's
    rules read it back."""

    def field(text: str) -> str:
        needs = separator in text or "\r" in text or "\n" in text or (quote is not None and quote in text)
        if quote is None:
            if needs:
                raise ValueError("not representable without quoting")
            return text
        if needs or quote_all:
            return quote + text.replace(quote, quote * 2) + quote
        return text

    return "".join(separator.join(field(f) for f in row) + line_end for row in rows)


def encode(text: str, encoding: str) -> bytes:
    if encoding == "utf-16-le":
        return codecs.BOM_UTF16_LE + text.encode("utf-16-le")
    if encoding == "utf-16-be":
        return codecs.BOM_UTF16_BE + text.encode("utf-16-be")
    return text.encode(encoding)


def reference(name: str, header: bool) -> bytes:
    """The original's conversion; without a header, of its data rows under
    the names a headerless conversion gives."""
    if header:
        return pytavo.csv_to_tavo((DATA / f"{name}.csv").read_bytes())
    rows = records(name)[1:]
    names = [f"column_{i + 1}" for i in range(len(rows[0]))]
    return pytavo.csv_to_tavo(render([names, *rows]).encode())


@pytest.mark.parametrize("name", DATASETS)
def test_the_test_writer_keeps_each_dataset(name):
    # The rewriting starts from the cells Python's csv module reads; written
    # back in the default dialect they convert as the original does.
    assert pytavo.csv_to_tavo(render(records(name)).encode()) == reference(name, header=True)


def dialect_cases():
    for name, separator, style, header, preamble, encoding in itertools.product(
            DATASETS, LINE_ENDS, STYLES, [True, False], [False, True], ENCODINGS):
        quote, quote_all = STYLES[style]
        rows = records(name)
        try:
            render(rows, separator, quote)
        except ValueError:
            continue  # fields with separators, quotes or line ends need quoting
        sep_name = {",": "comma", "\t": "tab", ";": "semicolon", "|": "pipe"}[separator]
        case_id = (f"{name}-{sep_name}-{style}-{'header' if header else 'noheader'}"
                   f"-{'preamble' if preamble else 'top'}-{encoding}")
        yield pytest.param(name, separator, quote, quote_all, header, preamble, encoding, id=case_id)


@pytest.mark.parametrize("name,separator,quote,quote_all,header,preamble,encoding", list(dialect_cases()))
def test_real_files_in_every_dialect_read_back_to_the_original(name, separator, quote, quote_all, header,
                                                               preamble, encoding):
    rows = records(name)
    if not header:
        rows = rows[1:]
    line_end = LINE_ENDS[separator]
    text = render(rows, separator, quote, quote_all, line_end)
    if preamble:
        text = "".join(line + line_end for line in PREAMBLE) + text  # as they stand, never quoted
    data = encode(text, encoding)

    options = pytavo.sniff(data)

    assert options["separator"] == separator
    assert options.get("has_header", True) is header
    assert options.get("skip_rows", 0) == (len(PREAMBLE) if preamble else 0)
    expected_encoding = {"utf-16-le": "utf-16", "utf-16-be": "utf-16"}.get(encoding)
    if expected_encoding is None and not text.isascii():
        expected_encoding = "cp1252" if encoding == "cp1252" else "utf8"
    assert options.get("encoding") == expected_encoding
    if quote_all:
        assert options["quote_char"] == quote
    assert pytavo.convert(data, **options) == reference(name, header)


@pytest.mark.parametrize("data", [
    pytest.param(b"", id="empty"),
    pytest.param(b"name\nalpha\nbeta, gamma\n", id="one-column"),
    pytest.param(b"a,b,c\n", id="one-record"),
    pytest.param(b"a,b;c\n1,2;3\n4,5;6\n", id="two-separators-read-alike"),
    pytest.param(b"a,b\n1,2,3,4\n5\n6;7\n8,9,10\n", id="no-consistent-width"),
])
def test_ambiguous_inputs_give_no_key(data):
    assert pytavo.sniff(data) == {}


def test_types_that_cannot_tell_a_header_leave_it_out():
    # Every column is text, first record included: a header or not, nobody can say.
    options = pytavo.sniff(b"x;y\nfoo;bar\nbaz;qux\n")
    assert options == {"separator": ";"}


def test_an_encoding_is_detected_without_a_dialect():
    assert pytavo.sniff("Zürich\nGenève\n".encode("cp1252")) == {"encoding": "cp1252"}
    assert pytavo.sniff("Zürich\nGenève\n".encode()) == {"encoding": "utf8"}
    assert pytavo.sniff(codecs.BOM_UTF8 + b"plain\n") == {"encoding": "utf8"}
    assert pytavo.sniff(codecs.BOM_UTF16_LE + "Zürich\n".encode("utf-16-le")) == {"encoding": "utf-16"}


def test_cp1252_bytes_without_a_character_still_read():
    # 0x81 has no character in Windows-1252: detection still reads the head
    # (as U+0081), and the conversion takes it.
    data = b"id,label\n1,a\x81b\n2,caf\xe9\n"
    options = pytavo.sniff(data)
    assert options == {"encoding": "cp1252", "separator": ",", "has_header": True}
    rows = [["id", "label"], ["1", "a\x81b"], ["2", "café"]]
    assert pytavo.convert(data, **options) == pytavo.csv_to_tavo(render(rows).encode())


def test_quotes_that_open_no_quoted_field_are_text():
    # Inch and foot marks: read as quotes, each would run to the next one.
    data = b"length|unit\n5|\"\n12|'\n7|\"\n3|'\n"
    options = pytavo.sniff(data)
    assert options == {"separator": "|", "quote_char": None, "has_header": True}
    rows = [["length", "unit"], ["5", '"'], ["12", "'"], ["7", '"'], ["3", "'"]]
    assert pytavo.convert(data, **options) == pytavo.csv_to_tavo(render(rows).encode())


def big_document() -> tuple[bytes, bytes]:
    """A semicolon document longer than the head, whose head ends inside a
    quoted field of two lines, and the same table with commas."""
    rows = "".join(f'{i};"line one\nline two";{i}.5\n' for i in range(HEAD_BYTES // 30))
    body = "id;text;value\n" + rows
    # Widen the last name so that the head ends just after a "line one\n".
    pad = "x" * (HEAD_BYTES - (body.rfind("line one\n", 0, HEAD_BYTES) + len("line one\n")))
    data = f"id;text;value{pad}\n{rows}".encode()
    assert data[:HEAD_BYTES].endswith(b"line one\n") and len(data) > HEAD_BYTES
    return data, f"id,text,value{pad}\n{rows.replace(';', ',')}".encode()


def test_a_document_longer_than_the_head_is_judged_by_its_head():
    data, _ = big_document()
    assert pytavo.sniff(data) == {"separator": ";", "quote_char": '"', "has_header": True}


def test_sources_bytes_paths_and_file_objects(tmp_path):
    data = render(records("stations"), separator="\t").encode("cp1252")
    expected = pytavo.sniff(data)
    assert expected["separator"] == "\t" and expected["encoding"] == "cp1252"
    path = tmp_path / "stations.tsv"
    path.write_bytes(data)
    with gzip.open(tmp_path / "stations.tsv.gz", "wb") as f:
        f.write(data)
    for source in [bytearray(data), memoryview(data), str(path), path]:
        assert pytavo.sniff(source) == expected
    with open(path, "rb") as f:
        assert pytavo.sniff(f) == expected
        assert f.read() == b""  # read, not rewound
    with gzip.open(tmp_path / "stations.tsv.gz", "rb") as f:
        assert pytavo.sniff(f) == expected
    big = b"a,b\n" + b"1,2\n" * (HEAD_BYTES // 4)
    stream = io.BytesIO(big)
    assert pytavo.sniff(stream) == {"separator": ",", "has_header": True}
    assert stream.tell() == HEAD_BYTES


@pytest.mark.parametrize("source", [42, None, io.StringIO("a,b\n1,2\n")], ids=["int", "none", "text-stream"])
def test_other_sources_are_refused(source):
    with pytest.raises(TypeError, match="source|binary"):
        pytavo.sniff(source)


# --------------------------------------------------------------------------
# The field counts


@pytest.mark.parametrize("data,separator,quote,skip,comment,limit,expected", [
    (b"a,b,c\n1,2\n3,4,5,6\n", ",", '"', 0, None, 10, [3, 2, 4]),
    (b"a,b\n1,2\n3,4\n", ",", '"', 0, None, 2, [2, 2]),
    (b'a;b\n"1;2";3\n', ";", '"', 0, None, 10, [2, 2]),
    (b'a;b\n"1;2";3\n', ";", None, 0, None, 10, [2, 3]),
    (b"a|b\n'x|y'|z\n", "|", "'", 0, None, 10, [2, 2]),
    # A last record cut off inside a quote is left out; cut off elsewhere it counts.
    (b'a,b\n1,"two\nlines', ",", '"', 0, None, 10, [2]),
    (b'a,b\n1,"closed"', ",", '"', 0, None, 10, [2, 2]),
    (b"a,b\n1", ",", '"', 0, None, 10, [2, 1]),
    # Skipped lines: LF, CR LF and lone CR, quotes not read, after a BOM.
    (b'\xef\xbb\xbftitle "open\r\nx,y\r1,2,3\n', ",", '"', 1, None, 10, [2, 3]),
    (b"t1\rt2\ra,b\r", ",", '"', 2, None, 10, [2]),
    (b"t1\n\nt3\na\tb\n", "\t", '"', 3, None, 10, [2]),
    (b"only\n", ",", '"', 5, None, 10, []),
    # Comment lines where a record would begin, the header's place too; inside
    # a quoted field the text is data.
    (b"# a,b,c\na,b\n\n#c,d,e\n1,\"x\n#not,a,comment\"\n2,3\n", ",", '"', 0, "#", 10, [2, 2, 2]),
    (b"a,b\n1,#2\n", ",", '"', 0, "#", 10, [2, 2]),
    (b"", ",", '"', 0, None, 10, []),
])
def test_field_counts(data, separator, quote, skip, comment, limit, expected):
    assert _stream.field_counts(data, separator, quote, skip, comment, limit) == expected


@pytest.mark.parametrize("args,error", [
    ((b"a\n", ",,", '"', 0, None, 1), "separator"),
    ((b"a\n", "\n", '"', 0, None, 1), "separator"),
    ((b"a\n", ",", ",", 0, None, 1), "quote_char"),
    ((b"a\n", ",", "é", 0, None, 1), "quote_char"),
    ((b"a\n", ",", '"', 0, "", 1), "comment_prefix"),
])
def test_field_counts_errors(args, error):
    with pytest.raises(ValueError, match=error):
        _stream.field_counts(*args)


def test_field_counts_stop_before_a_record_that_is_not_utf8():
    assert _stream.field_counts(b"a,b\n1,\xff\n2,3\n", ",", '"', 0, None, 10) == [2]


# --------------------------------------------------------------------------
# The command line


def run_cli(*args: str, stdin: bytes = b"") -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "pytavo", *args], input=stdin, capture_output=True, timeout=120)


DETECTED = "detected encoding='cp1252', separator=';', quote_char='\"', skip_rows=2, has_header=False"


@pytest.mark.parametrize("kind", ["path", "gzip"])
def test_cli_sniff_converts_files_with_the_options_detected(tmp_path, kind):
    rows = records("stations")[1:]
    text = "\r\n".join(PREAMBLE) + "\r\n" + render(rows, separator=";", line_end="\r\n")
    source = tmp_path / ("in.csv" if kind == "path" else "in.csv.gz")
    if kind == "path":
        source.write_bytes(text.encode("cp1252"))
    else:
        with gzip.open(source, "wb") as f:
            f.write(text.encode("cp1252"))
    out = tmp_path / "out.tavo"
    result = run_cli("convert", "--sniff", str(source), "-o", str(out))
    assert result.returncode == 0, result.stderr
    assert result.stderr.decode().splitlines() == [f"{source}: {DETECTED}"]
    assert out.read_bytes() == reference("stations", header=False)


def test_cli_sniff_on_standard_input_converts_the_head_too():
    data, comma = big_document()
    result = run_cli("convert", "--sniff", "-", stdin=data)
    assert result.returncode == 0, result.stderr
    assert result.stderr.decode().splitlines() == [
        "<stdin>: detected separator=';', quote_char='\"', has_header=True"]
    assert result.stdout == pytavo.csv_to_tavo(comma)
