"""Convert a CSV document held in memory, in any dialect: ``convert(data, **options)``.

``csv_to_tavo`` reads one dialect (comma-separated, double-quoted UTF-8 with
a header row); ``convert`` takes the same document and the options that
describe others: the separator, the quote character (or none), whether there
is a header row, the column names, lines to skip, comment lines and the
encoding. With every option at its default its result and its errors are
``csv_to_tavo``'s, byte for byte. The same options are taken by
``convert_file`` and the command line.
"""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal, TypedDict, overload

from pytavo import _stream
from pytavo.reader import ValueType

__all__ = ["ENCODINGS", "ColumnReport", "ConversionOptions", "convert"]

#: The encodings a document may be in (the ``encoding`` option).
ENCODINGS = ("utf8", "utf8-lossy", "latin-1", "cp1252", "utf-16")


class ConversionOptions(TypedDict, total=False):
    """The dialect options of ``convert``, ``convert_file`` and ``sniff``'s result."""

    separator: str
    quote_char: str | None
    has_header: bool
    column_names: Sequence[str] | None
    skip_rows: int
    comment_prefix: str | None
    encoding: str


@dataclass(frozen=True)
class ColumnReport:
    """What a conversion made of one output column.

    - ``name``, ``value_type``: the column's name and type in the file.
    - ``inferred``: whether the type was inferred from the sample (rather
      than given).
    - ``empty_cells``: the empty cells, stored as invalid values (as an empty
      cell always is).
    - ``invalid_cells``: the non-empty cells whose text the type does not
      accept, stored as invalid values: their text is not in the file.
    - ``first_invalid``: the first of those (up to 5), in document order, as
      ``(record, text)``; records are numbered as in error messages, the
      header being record 0 (without a header, the first record is 0).
    """

    name: str
    value_type: ValueType
    inferred: bool
    empty_cells: int
    invalid_cells: int
    first_invalid: tuple[tuple[int, str], ...]


def column_reports(columns: list[tuple[str, int, bool, int, int, tuple[tuple[int, str], ...]]]
                   ) -> tuple[ColumnReport, ...]:
    """The engine's report of every output column, as ``ColumnReport`` values."""
    return tuple(ColumnReport(name, ValueType(type_id), inferred, empty, invalid, first)
                 for name, type_id, inferred, empty, invalid, first in columns)


@overload
def convert(
    data: bytes | bytearray | memoryview, *, chunk_size: int = ..., sample_rows: int | None = ...,
    separator: str = ..., quote_char: str | None = ..., has_header: bool = ...,
    column_names: Sequence[str] | None = ..., skip_rows: int = ..., comment_prefix: str | None = ...,
    encoding: str = ..., null_values: Sequence[str] | None = ...,
    schema_overrides: Mapping[str, str | ValueType] | None = ..., strict: bool = ...,
    columns: Sequence[str] | None = ..., report: Literal[False] = ...,
) -> bytes: ...


@overload
def convert(
    data: bytes | bytearray | memoryview, *, chunk_size: int = ..., sample_rows: int | None = ...,
    separator: str = ..., quote_char: str | None = ..., has_header: bool = ...,
    column_names: Sequence[str] | None = ..., skip_rows: int = ..., comment_prefix: str | None = ...,
    encoding: str = ..., null_values: Sequence[str] | None = ...,
    schema_overrides: Mapping[str, str | ValueType] | None = ..., strict: bool = ...,
    columns: Sequence[str] | None = ..., report: Literal[True],
) -> tuple[bytes, tuple[ColumnReport, ...]]: ...


def convert(
    data: bytes | bytearray | memoryview,
    *,
    chunk_size: int = 10000,
    sample_rows: int | None = 1000,
    separator: str = ",",
    quote_char: str | None = '"',
    has_header: bool = True,
    column_names: Sequence[str] | None = None,
    skip_rows: int = 0,
    comment_prefix: str | None = None,
    encoding: str = "utf8",
    null_values: Sequence[str] | None = None,
    schema_overrides: Mapping[str, str | ValueType] | None = None,
    strict: bool = False,
    columns: Sequence[str] | None = None,
    report: bool = False,
) -> bytes | tuple[bytes, tuple[ColumnReport, ...]]:
    """Convert the CSV document ``data`` into a complete TAVO file.

    ``data`` is ``bytes`` (read in place) or any bytes-like object (copied
    first, since it could change while the conversion runs). The conversion
    runs without the interpreter lock.

    - ``sample_rows``: the data rows the column types are inferred from (the
      first ones), or ``None``: every row, read in batches (the result is
      that of any count at least as large as the rows there are).
    - ``separator``: the field separator, one ASCII character other than NUL,
      CR and LF.
    - ``quote_char``: the quote character (one ASCII character, not the
      separator), or ``None``: no quoting, so that fields end only at the
      separator or a line end and the quote character is ordinary text.
    - ``has_header``: with ``False`` the first record is data and the
      columns are named ``column_1`` to ``column_W``, W its width.
    - ``column_names``: the names of the columns, replacing the header's (or
      naming them when there is none); exactly as many as the table has.
    - ``skip_rows``: lines skipped after a byte-order mark, before anything is
      read (quotes are not read in them).
    - ``comment_prefix``: a line that begins with this text where a record
      would begin is skipped, before the header too.
    - ``encoding``: ``"utf8"`` (strict), ``"utf8-lossy"``, ``"latin-1"``,
      ``"cp1252"`` or ``"utf-16"``; other than ``"utf8"`` the document is
      transcoded to UTF-8 as it is read, and positions in messages count in
      that UTF-8 text.
    - ``null_values``: texts that stand for a missing value: a cell whose
      text (after unquoting and decoding) is one of them is taken as an
      empty cell, left out of the type inference and stored as an empty
      cell is (an invalid value), and counted among ``empty_cells``.
    - ``schema_overrides``: column name to type (``"Bool"``, ``"Int"``,
      ``"Long"``, ``"Float"``, ``"Double"`` or ``"String"``, or that
      ``ValueType``): every column of that name is of that type, whatever
      its cells; a cell that does not fit it is stored as invalid, as one
      that does not fit an inferred type is. A name that is no column's is a
      ``ValueError``.
    - ``strict``: with ``True``, the first non-empty cell in document order
      (after ``null_values``) that its column's type does not accept fails
      the conversion with ``ValueError("CSV value error: record R (line L,
      field F, byte B): 'TEXT' is not a valid TYPE value for column
      'NAME'")``, R, L and B as in a parse error of that record and F the
      field's index in it, rather than being stored as invalid.
    - ``columns``: the names of the columns kept, in the document's order
      whatever the list's (every column of a name is kept); the others are
      read and checked as ever (invalid UTF-8 in one still fails the
      conversion) but not converted, and are not in the file nor the report.
      A name that is no column's is a ``ValueError``, and so is an empty
      list. ``schema_overrides`` may name a column left out (it applies to
      nothing); ``strict`` sees only the columns kept.
    - ``report``: with ``True`` the result is a pair ``(file, columns)``,
      ``columns`` holding a ``ColumnReport`` for every output column: its
      type, and the cells it stored as empty or could not keep.

    Raises ``ValueError`` naming the option for a bad option, before anything
    is read; otherwise as ``csv_to_tavo`` does (``CSV header error: ...``,
    ``CSV parse error: ...``, ``TAVO write error: ...``), and for text with no
    UTF-8 reading (``invalid UTF-16 at byte N: ...``). ``TypeError`` for an
    option of the wrong type.
    """
    if not isinstance(report, bool):
        raise TypeError(f"report must be a bool, not {type(report).__name__}")
    arguments: dict[str, Any] = dict(
        separator=separator, quote_char=quote_char, has_header=has_header, column_names=_names(column_names),
        skip_rows=skip_rows, comment_prefix=comment_prefix, encoding=encoding,
        null_values=_texts("null_values", null_values), schema_overrides=overrides(schema_overrides),
        strict=strict, columns=_texts("columns", columns), threads=max(1, min(os.process_cpu_count() or 1, 1024)))
    if not report:
        file: bytes = _stream.convert_bytes(data, chunk_size, sample_rows, **arguments)
        return file
    reported: tuple[bytes, list[_stream._ColumnTuple]] = _stream.convert_bytes(
        data, chunk_size, sample_rows, report=True, **arguments)
    return reported[0], column_reports(reported[1])


def _names(column_names: Sequence[str] | None) -> list[str] | None:
    """``column_names`` as the engine takes it: a list (any sequence but a str)."""
    if column_names is None:
        return None
    if isinstance(column_names, (str, bytes)):
        raise TypeError(f"column_names must be a sequence of str or None, not {type(column_names).__name__}")
    return list(column_names)


def _texts(name: str, texts: Sequence[str] | None) -> list[str] | None:
    """A list-of-str option as the engine takes it: a list (any sequence but a str)."""
    if texts is None:
        return None
    if isinstance(texts, (str, bytes)):
        raise TypeError(f"{name} must be a sequence of str or None, not {type(texts).__name__}")
    return list(texts)


#: The types a column may be given (schema_overrides).
OVERRIDE_TYPES = ("Bool", "Int", "Long", "Float", "Double", "String")


def overrides(schema_overrides: Mapping[str, str | ValueType] | None) -> list[tuple[str, int]] | None:
    """``schema_overrides`` as the engine takes it: (name, type id) pairs."""
    if schema_overrides is None:
        return None
    if not isinstance(schema_overrides, Mapping):
        raise TypeError(f"schema_overrides must be a mapping of str to str or ValueType, or None, "
                        f"not {type(schema_overrides).__name__}")
    pairs = []
    for name, given in schema_overrides.items():
        if not isinstance(name, str):
            raise TypeError(f"schema_overrides must have str keys, not {type(name).__name__}")
        type_name = given.name if isinstance(given, ValueType) else given
        if not isinstance(type_name, str):
            raise TypeError(f"schema_overrides must map to str or ValueType, not {type(given).__name__}")
        if type_name not in OVERRIDE_TYPES:
            raise ValueError(f"schema_overrides: the type of column {name!r} must be one of "
                             f"{', '.join(OVERRIDE_TYPES)}, not {type_name!r}")
        pairs.append((name, int(ValueType[type_name])))
    return pairs


def option_arguments(options: dict[str, Any]) -> dict[str, Any]:
    """The dialect options of a call as the engine takes them."""
    if "column_names" in options:
        options = {**options, "column_names": _names(options["column_names"])}
    if "null_values" in options:
        options = {**options, "null_values": _texts("null_values", options["null_values"])}
    if "schema_overrides" in options:
        options = {**options, "schema_overrides": overrides(options["schema_overrides"])}
    if "columns" in options:
        options = {**options, "columns": _texts("columns", options["columns"])}
    return options
