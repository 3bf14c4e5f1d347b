"""Type stubs for the native module ``pytavo._stream`` (the engine of ``pytavo.convert_file``)."""

from collections.abc import Callable
from typing import Any, SupportsIndex

class TavoInternalError(BaseException): ...

def convert(
    source: int | Any,
    target_fd: int,
    chunk_size: SupportsIndex,
    sample_rows: SupportsIndex,
    threads: int,
    progress: Callable[[int, int | None], object] | None = None,
    total: int | None = None,
    prefix: bytes = b"",
    source_name: str | None = None,
    target_name: str | None = None,
) -> tuple[int, int, int]:
    """Convert a CSV document read from ``source`` (a file descriptor, or an
    object with ``readinto`` or ``read``) into a TAVO file written to
    ``target_fd``; returns ``(bytes_read, bytes_written, rows)``."""

def field_counts(
    data: bytes,
    separator: str,
    quote_char: str | None,
    skip_rows: SupportsIndex,
    comment_prefix: str | None,
    max_records: SupportsIndex,
) -> list[int]:
    """The number of fields of each of the first ``max_records`` records of
    the UTF-8 CSV document ``data`` under the dialect given; a last record
    cut off inside an open quote is left out."""
