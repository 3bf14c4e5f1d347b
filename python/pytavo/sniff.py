"""Detect the dialect of a CSV document from its head: ``sniff(source) -> dict``.

``sniff`` reads at most ``HEAD_BYTES`` of the document and returns the
conversion options it is confident of, named as ``convert`` and
``convert_file`` take them, so that ``convert(data, **sniff(data))`` reads
the document right. Options it cannot tell are left out, to keep their
defaults.

How it decides:

* ``encoding``: ``"utf-16"`` when the document begins with a UTF-16
  byte-order mark; ``"cp1252"`` when the head is not valid UTF-8;
  ``"utf8"`` when it is, and holds text beyond ASCII (or a UTF-8
  byte-order mark). A head of ASCII alone says nothing. Other encodings are
  read as UTF-16 or UTF-8 into text for the steps below.
* ``separator``, ``quote_char`` and ``skip_rows``: every candidate dialect
  (the separators ``,`` ``\\t`` ``;`` ``|``; the quote characters ``"``,
  ``'`` and none) reads the first records of the head with the
  conversion's own CSV rules (``_stream.field_counts``), after 0 to
  ``MAX_SKIP_ROWS`` skipped lines. A table's width is its first record's;
  a candidate counts the records of that width, and is kept only when the
  width is 2 or more and at least ``MIN_CONSISTENCY`` of the records have
  it. The dialect with the most records of the table's width wins, then
  the one with more columns. Lines are skipped only as a preamble: lines
  before the table, each with fewer fields than it, and no more of them
  than needed. Two separators that read the head equally well are
  ambiguous, and then none of these options is given (nor ``has_header``).
  Among quote characters that read the head equally well, one that opens
  a field somewhere in the head is preferred, ``"`` before ``'``, and
  ``quote_char`` is given only when a quote opens a field, or when
  ``"`` reads the head worse than no quoting.
* ``has_header``: the head is converted twice with the chosen dialect,
  the first record taken once as a header and once as data, and the
  column types (the conversion's own inference) compared. A column typed
  ``Bool``, ``Int``, ``Long`` or ``Double`` below the first record that
  becomes ``String`` with it means a header; columns that keep their
  types mean the first record is data. With every column ``String``
  nothing is said. A header whose names all fit their columns' types
  (years as names over numbers, say) is taken for data.

``source`` is ``bytes`` (or another bytes-like object), a path, or a
readable binary file object. A file object is read from its current
position and is not rewound: the bytes read (at most ``HEAD_BYTES``) are
gone from it, so convert from the document again (a path, or the bytes
kept) rather than from the same object.
"""

from __future__ import annotations

import codecs
import os
import re
from dataclasses import dataclass
from typing import Any

from pytavo import _stream
from pytavo.reader import ValueType, read_tavo

__all__ = ["HEAD_BYTES", "sniff"]

#: The most bytes of a document ``sniff`` reads.
HEAD_BYTES = 4 << 20
#: The records of each candidate dialect that are weighed.
SAMPLE_RECORDS = 1000
#: The most lines taken for a preamble above the table.
MAX_SKIP_ROWS = 20
#: The share of the sampled records that must have the table's width.
MIN_CONSISTENCY = 0.8

SEPARATORS = (",", "\t", ";", "|")
QUOTES: tuple[str | None, ...] = ('"', "'", None)

_UTF16_BOMS = (codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)
# WHATWG windows-1252 maps the five bytes Python's cp1252 leaves undefined to
# the C1 controls of the same numbers; surrogateescape hands them over as
# U+DC81 and the like.
_CP1252_UNDEFINED = {0xDC00 + b: b for b in (0x81, 0x8D, 0x8F, 0x90, 0x9D)}


def sniff(source: Any) -> dict[str, Any]:
    """The conversion options detected from the head of ``source``: a
    subset of ``separator``, ``quote_char``, ``has_header``, ``skip_rows``
    and ``encoding``, each present only when the head shows it.

    ``source`` is bytes, a path or a readable binary file object, read from
    its current position and not rewound (at most ``HEAD_BYTES`` of it).
    Raises ``TypeError`` for any other source and ``OSError`` when it cannot
    be read.
    """
    head, complete = read_head(source)
    return sniff_head(head, complete)


def read_head(source: Any) -> tuple[bytes, bool]:
    """At most ``HEAD_BYTES`` from the start of ``source`` (bytes, a path or
    a binary file object, read from where it is), and whether they are the
    whole document."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        view = memoryview(source).cast("B")
        return bytes(view[:HEAD_BYTES]), len(view) <= HEAD_BYTES
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as f:
            return _read_from(f)
    if not hasattr(source, "read"):
        raise TypeError(f"source must be bytes, a path or a readable binary file object, not {type(source).__name__}")
    return _read_from(source)


def _read_from(f: Any) -> tuple[bytes, bool]:
    parts: list[bytes] = []
    size = 0
    while size < HEAD_BYTES:
        part = f.read(HEAD_BYTES - size)
        if part is None:  # a non-blocking stream with nothing for now: judge what came
            return b"".join(parts), False
        if isinstance(part, str):
            raise TypeError("source must be opened in binary mode, not as text")
        if not part:
            return b"".join(parts), True
        parts.append(bytes(part))
        size += len(part)
    return b"".join(parts), False


def sniff_head(head: bytes, complete: bool) -> dict[str, Any]:
    """The options detected from ``head``, the first bytes of a document
    (all of it when ``complete``)."""
    options: dict[str, Any] = {}
    encoding, text = _decode(head, complete)
    if encoding is not None:
        options["encoding"] = encoding
    if not complete:
        # The last record may be cut anywhere: end the head at its last line
        # end, where a record ends unless a quoted field goes on past it (and
        # the field counts leave such a record out).
        cut = max(text.rfind(b"\n"), text.rfind(b"\r"))
        if cut >= 0:
            text = text[: cut + 1]
    dialect = _choose_dialect(text)
    if dialect is None:
        return options
    options["separator"] = dialect.separator
    if dialect.quote_known:
        options["quote_char"] = dialect.quote
    if dialect.skip_rows:
        options["skip_rows"] = dialect.skip_rows
    header = _has_header(text, dialect)
    if header is not None:
        options["has_header"] = header
    return options


def _decode(head: bytes, complete: bool) -> tuple[str | None, bytes]:
    """The encoding to name (None: leave the default), and the head as UTF-8."""
    if head.startswith(_UTF16_BOMS):
        text = codecs.getincrementaldecoder("utf-16")("replace").decode(head, final=complete)
        return "utf-16", text.encode("utf-8")
    try:
        text = codecs.getincrementaldecoder("utf-8")("strict").decode(head, final=complete)
    except UnicodeDecodeError:
        if head.startswith(codecs.BOM_UTF8):
            # Marked as UTF-8 but not: the conversion reports where.
            return None, head.decode("utf-8", "replace").encode("utf-8")
        text = head.decode("cp1252", "surrogateescape").translate(_CP1252_UNDEFINED)
        return "cp1252", text.encode("utf-8")
    marked = head.startswith(codecs.BOM_UTF8)
    return ("utf8" if marked or not text.isascii() else None), text.encode("utf-8")


@dataclass(frozen=True)
class _Dialect:
    separator: str
    quote: str | None
    skip_rows: int
    width: int  # the first record's field count
    matches: int  # the sampled records of that width
    quote_known: bool = False  # whether the head shows the quote character


def _field_counts(text: bytes, separator: str, quote: str | None, skip_rows: int, limit: int) -> list[int]:
    return _stream.field_counts(text, separator, quote, skip_rows, None, limit)


_LINE_END = re.compile(rb"\r\n|\r|\n")


def _line_ends(text: bytes, lines: int) -> list[int]:
    """Where each of the first ``lines`` lines of ``text`` ends (past its
    line end; the last may end with the text)."""
    ends: list[int] = []
    for m in _LINE_END.finditer(text):
        if len(ends) == lines:
            return ends
        ends.append(m.end())
    if len(ends) < lines and (not ends or ends[-1] < len(text)):
        ends.append(len(text))
    return ends


def _read_as(text: bytes, line_ends: list[int], separator: str, quote: str | None) -> _Dialect | None:
    """The dialect's best reading of ``text`` (whose first lines end at
    ``line_ends``): with no lines skipped, or with the fewest that leave a
    consistent table below a preamble; None when neither reads a table of
    two columns or more."""
    best: _Dialect | None = None
    for skip in range(min(MAX_SKIP_ROWS, max(0, len(line_ends) - 2)) + 1):
        counts = _field_counts(text, separator, quote, skip, SAMPLE_RECORDS)
        if len(counts) < 2 or counts[0] < 2:
            continue
        width = counts[0]
        matches = counts.count(width)
        if matches < MIN_CONSISTENCY * len(counts):
            continue
        if skip:
            # A preamble: each of its lines (quotes are not read in them)
            # narrower than the table.
            preamble = text[: line_ends[skip - 1]]
            if any(c >= width for c in _field_counts(preamble, separator, None, 0, skip)):
                continue
        if best is None or matches > best.matches:
            best = _Dialect(separator, quote, skip, width, matches)
        if matches == len(counts):
            break  # every record fits: skipping more only loses records
    return best


def _opens_fields(text: bytes, separator: str, quote: str) -> bool:
    """Whether ``quote`` stands where a field begins somewhere in ``text``."""
    pattern = b"(?:^|[\r\n" + re.escape(separator.encode()) + b"])" + re.escape(quote.encode())
    return re.search(pattern, text) is not None


def _choose_dialect(text: bytes) -> _Dialect | None:
    line_ends = _line_ends(text, MAX_SKIP_ROWS + 2)
    readings = [d for sep in SEPARATORS for q in QUOTES if (d := _read_as(text, line_ends, sep, q)) is not None]
    if not readings:
        return None
    top = max((d.matches, d.width) for d in readings)
    tied = [d for d in readings if (d.matches, d.width) == top]
    if len({d.separator for d in tied}) > 1:
        return None  # two separators read the head equally well
    by_quote = {d.quote: d for d in tied}
    separator = tied[0].separator
    for quote in ('"', "'"):
        if quote in by_quote and _opens_fields(text, separator, quote):
            return _with_quote(by_quote[quote], known=True)
    if '"' in by_quote:
        return by_quote['"']  # no quote opens a field: quoting makes no difference
    if None in by_quote:
        return _with_quote(by_quote[None], known=True)  # '"' reads the head worse than no quoting
    return _with_quote(by_quote["'"], known=True)


def _with_quote(d: _Dialect, known: bool) -> _Dialect:
    return _Dialect(d.separator, d.quote, d.skip_rows, d.width, d.matches, known)


def _column_types(text: bytes, d: _Dialect, has_header: bool) -> list[ValueType]:
    from pytavo import convert

    rows = SAMPLE_RECORDS + (0 if has_header else 1)
    tavo = convert(text, sample_rows=rows, separator=d.separator, quote_char=d.quote, skip_rows=d.skip_rows,
                   has_header=has_header)
    return [c.value_type for c in read_tavo(tavo).columns]


def _has_header(text: bytes, d: _Dialect) -> bool | None:
    """Whether the first record is a header, by the column types below it
    and with it; None when the types cannot tell."""
    # The lines that hold the sampled records, unless records are longer than
    # a few lines on average (the conversion reads the rest for nothing).
    ends = _line_ends(text, 4 * (d.skip_rows + SAMPLE_RECORDS + 1))
    if ends:
        text = text[: ends[-1]]
    try:
        below = _column_types(text, d, has_header=True)
        with_first = _column_types(text, d, has_header=False)
    except ValueError:  # a head the conversion refuses (too wide, say) tells nothing
        return None
    typed = [i for i, t in enumerate(below) if t != ValueType.String]
    if not typed or len(below) != len(with_first):
        return None
    return any(with_first[i] == ValueType.String for i in typed)
