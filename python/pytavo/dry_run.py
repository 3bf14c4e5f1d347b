"""A conversion that writes nothing: ``inspect(source, **options)``.

It reads the whole document as ``convert_file`` would, with the same options
and the same engine, and returns the same ``ConversionSummary``: the column
types, whether each was inferred, the cells each stored as empty or could
not keep, and the size the TAVO file would have. Use it to choose the
options (``schema_overrides``, ``null_values``, ...) before converting, or to
check an export without writing it.
"""

from __future__ import annotations

import io
import os
from typing import Any, BinaryIO

from pytavo.file_converter import ConversionSummary, ProgressCallback, convert_to_descriptor

__all__ = ["inspect"]

#: The descriptor that tells the engine to write nowhere.
_NO_TARGET = -1


def inspect(
    source: str | os.PathLike[str] | bytes | bytearray | memoryview | BinaryIO | Any,
    *,
    chunk_size: int = 10000,
    sample_rows: int = 1000,
    threads: int | None = None,
    progress: ProgressCallback | None = None,
    **options: Any,
) -> ConversionSummary:
    """Convert ``source`` without writing anything, and return what the
    conversion found.

    ``source`` is, as for ``sniff``, the document itself (``bytes``,
    ``bytearray`` or ``memoryview``), a path (``str`` or ``os.PathLike``), or
    a readable binary file object (read from its current position, once).
    ``options`` are those of ``convert_file`` (``separator``, ``has_header``,
    ``null_values``, ``schema_overrides``, ``strict``, ...), with the same
    meaning and the same checks; ``chunk_size``, ``sample_rows``, ``threads``
    and ``progress`` too.

    The result is the ``ConversionSummary`` that ``convert_file`` would
    return for the same source and options: ``bytes_read``,
    ``bytes_written`` (the size of the file it would write), ``rows``, and a
    ``ColumnReport`` per output column. A document that ``convert_file``
    refuses raises the same exception (with ``strict``, the first cell that
    does not fit).
    """
    if isinstance(source, (bytes, bytearray, memoryview)):
        source = io.BytesIO(source)
    return convert_to_descriptor(source, _NO_TARGET, chunk_size=chunk_size, sample_rows=sample_rows,
                                 threads=threads, progress=progress, target_name="<nowhere>", **options)
