"""Type stubs for the native module ``pytavo._stream`` (the engine of ``convert_file`` and ``convert``)."""

from collections.abc import Buffer, Callable, Sequence
from typing import Any, Literal, SupportsIndex, overload

#: One output column's report: (name, type id, inferred, empty cells,
#: invalid cells, ((record, text), ...) of the first invalid ones).
_ColumnTuple = tuple[str, int, bool, int, int, tuple[tuple[int, str], ...]]

class TavoInternalError(BaseException): ...

def convert(
    source: int | Any,
    target_fd: int,
    chunk_size: SupportsIndex,
    sample_rows: SupportsIndex | None,
    threads: int,
    progress: Callable[[int, int | None], object] | None = None,
    total: int | None = None,
    prefix: bytes = b"",
    source_name: str | None = None,
    target_name: str | None = None,
    *,
    separator: str = ",",
    quote_char: str | None = '"',
    has_header: bool = True,
    column_names: Sequence[str] | None = None,
    skip_rows: SupportsIndex = 0,
    comment_prefix: str | None = None,
    encoding: str = "utf8",
    null_values: Sequence[str] | None = None,
    schema_overrides: list[tuple[str, int]] | None = None,
    strict: bool = False,
    columns: Sequence[str] | None = None,
) -> tuple[int, int, int, list[_ColumnTuple]]:
    """Convert a CSV document read from ``source`` (a file descriptor, or an
    object with ``readinto`` or ``read``) into a TAVO file written to
    ``target_fd``; returns ``(bytes_read, bytes_written, rows, columns)``."""

@overload
def convert_bytes(
    data: Buffer,
    chunk_size: SupportsIndex,
    sample_rows: SupportsIndex | None,
    *,
    separator: str = ",",
    quote_char: str | None = '"',
    has_header: bool = True,
    column_names: Sequence[str] | None = None,
    skip_rows: SupportsIndex = 0,
    comment_prefix: str | None = None,
    encoding: str = "utf8",
    threads: int = 1,
    report: Literal[False] = False,
    null_values: Sequence[str] | None = None,
    schema_overrides: list[tuple[str, int]] | None = None,
    strict: bool = False,
    columns: Sequence[str] | None = None,
) -> bytes:
    """Convert the CSV document ``data`` into a TAVO file, returned as bytes."""
@overload
def convert_bytes(
    data: Buffer,
    chunk_size: SupportsIndex,
    sample_rows: SupportsIndex | None,
    *,
    separator: str = ",",
    quote_char: str | None = '"',
    has_header: bool = True,
    column_names: Sequence[str] | None = None,
    skip_rows: SupportsIndex = 0,
    comment_prefix: str | None = None,
    encoding: str = "utf8",
    threads: int = 1,
    report: Literal[True],
    null_values: Sequence[str] | None = None,
    schema_overrides: list[tuple[str, int]] | None = None,
    strict: bool = False,
    columns: Sequence[str] | None = None,
) -> tuple[bytes, list[_ColumnTuple]]: ...

# ---------------------------------------------------------------------------
# For the detection of a dialect (pytavo.sniff).

def field_counts(
    data: Buffer,
    separator: str,
    quote_char: str | None,
    skip_rows: SupportsIndex,
    comment_prefix: str | None,
    max_records: SupportsIndex,
) -> list[int]:
    """The number of fields of each record read from the start of the UTF-8
    text ``data`` under that dialect, up to ``max_records`` records. A last
    record cut off by the end of ``data`` counts only when it is not inside
    quotes; the count stops before a record that is not valid UTF-8. A bad
    option is a ``ValueError``, as for ``convert``."""
