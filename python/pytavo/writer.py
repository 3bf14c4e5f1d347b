"""Write TAVO files from any Arrow data: ``write_tavo(data, target)``.

``data`` is anything that implements the Arrow PyCapsule interface: a pyarrow
Table, RecordBatch or RecordBatchReader, a polars DataFrame, a DuckDB result,
or a pytavo table or opened file. Its batches are read one after the other and
written, without the interpreter lock, by the native module ``pytavo._write``
in slices of ``chunk_size`` rows; the file takes the target's name only once
it is complete, as with ``convert_file``.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any

from pytavo import _write
from pytavo.file_converter import target_name, write_replacing

__all__ = ["WriteSummary", "write_tavo"]


@dataclass(frozen=True)
class WriteSummary:
    """What ``write_tavo`` wrote: rows, table slices and bytes of the file."""

    rows: int
    slices: int
    bytes_written: int


def write_tavo(data: Any, target: str | os.PathLike[str], *, chunk_size: int = 10000,
               durable: bool = True) -> WriteSummary:
    """Write the rows of ``data`` to the TAVO file ``target``.

    ``data`` has ``__arrow_c_stream__`` or ``__arrow_c_array__`` (a pyarrow
    Table, RecordBatch or RecordBatchReader, a polars DataFrame, a DuckDB
    result, a pytavo table or opened file, ...); a stream is read once. The
    rows are cut into table slices of ``chunk_size`` rows whatever the sizes
    of the input's batches (the last slice holds the rest).

    Types map as the reader maps them out, backwards: boolean to Bool; int8,
    int16, int32, uint8 and uint16 to Int; int64 and uint32 to Long; float32
    to Float; float64 to Double; string, large_string, string_view and
    dictionaries of strings to String; the binary kinds to Binary;
    fixed_size_binary(16) to Opaque128; uint64 to Opaque64A (B, C, D) when the
    field's metadata says so under ``tavo.value_type``, as the reader's
    fields do. Any other type raises ``TypeError`` naming the column, its type
    and a cast that would work. Nulls become invalid cells, stored as
    ``csv_to_tavo`` stores them (a placeholder value, and the "IsInvalid"
    property only on slices that have one), so that a file read back and
    written again comes out byte for byte the same.

    The target is replaced only once the file is complete, exactly as by
    ``convert_file`` (a symbolic link is followed; a target that is the
    opened file being written from is refused; ``durable`` flushes the file
    to the disk before it takes the target's name). Ctrl-C stops the write
    with ``KeyboardInterrupt``, and on any failure the target is left as it
    was.

    Raises ``TypeError`` for data without the Arrow interface or with a column
    TAVO cannot store, ``ValueError`` for data the format cannot hold (text
    that is not UTF-8, a slice over its limits, a malformed Arrow array, a
    stream that fails) or a bad argument, and ``OSError`` with the target's
    name when the file cannot be written.
    """
    if isinstance(chunk_size, bool) or not isinstance(chunk_size, int):
        raise TypeError(f"chunk_size must be an int, not {type(chunk_size).__name__}")
    if chunk_size < 1:
        raise ValueError("chunk_size must be at least 1")
    if not isinstance(durable, bool):
        raise TypeError(f"durable must be a bool, not {type(durable).__name__}")
    path = target_name(target)
    identity = _file_identity(data)
    exported = _exported(data)
    rows, slices, written = write_replacing(
        path, lambda fd: _write.write(exported, fd, chunk_size, path), source_identity=identity, durable=durable)
    return WriteSummary(rows, slices, written)


def _exported(data: Any) -> Any:
    """The capsules of ``data``: a stream, or a schema and an array."""
    stream = getattr(data, "__arrow_c_stream__", None)
    if stream is not None:
        return stream()
    array = getattr(data, "__arrow_c_array__", None)
    if array is not None:
        exported = array()
        if not (isinstance(exported, tuple) and len(exported) == 2):
            raise TypeError("__arrow_c_array__() must return a (schema, array) pair of capsules")
        return exported
    raise TypeError(
        f"write_tavo() expects Arrow data (an object with __arrow_c_stream__ or __arrow_c_array__, such as a "
        f"pyarrow Table or a polars DataFrame), not {type(data).__name__}")


def _file_identity(data: Any) -> tuple[int, int] | None:
    """The device and inode of the file an opened TAVO file reads."""
    from pytavo.reader import TavoFile

    if not isinstance(data, TavoFile):
        return None
    try:
        info = os.stat(data.path)
    except OSError:
        return None
    return info.st_dev, info.st_ino
