"""Convert CSV files of any size: ``convert_file(source, target)``.

The document is read as it arrives, converted on several threads and written
in order, with memory that does not grow with its size; the file written is
byte for byte what ``csv_to_tavo`` returns for the whole document, and a
document that ``csv_to_tavo`` refuses fails with the same ``ValueError``.
The engine is the native module ``pytavo._stream``; this module opens the
source, and writes the output to a temporary file beside the target that is
renamed into place only once it is complete.
"""

from __future__ import annotations

import errno
import io
import os
import secrets
import socket
import stat
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, BinaryIO

from pytavo import _stream

__all__ = ["ConversionSummary", "convert_file", "partial_file_suffix"]

#: The ending of the temporary file a conversion writes beside its target, as
#: ``.<target name>.<random>.pytavo-partial``. A process that is killed may
#: leave one behind; its name never ends in ``.tavo``.
partial_file_suffix = ".pytavo-partial"

ProgressCallback = Callable[[int, "int | None"], object]


@dataclass(frozen=True)
class ConversionSummary:
    """What ``convert_file`` did: bytes of CSV read, bytes of TAVO written, data rows."""

    bytes_read: int
    bytes_written: int
    rows: int


def convert_file(
    source: str | os.PathLike[str] | os.PathLike[bytes] | bytes | BinaryIO | Any,
    target: str | os.PathLike[str],
    *,
    chunk_size: int = 10000,
    sample_rows: int = 1000,
    threads: int | None = None,
    progress: ProgressCallback | None = None,
    durable: bool = True,
) -> ConversionSummary:
    """Convert the CSV document ``source`` into the TAVO file ``target``.

    ``source`` is a path, or a readable binary file object: an open file, a
    pipe, ``sys.stdin.buffer``, a socket, or any object with ``readinto`` or
    ``read`` (``gzip.open(...)``, for instance). It is read once, from its
    current position, as it arrives. ``target`` is a path; an existing file
    there is replaced only when the conversion succeeds.

    ``chunk_size`` and ``sample_rows`` mean what they mean for
    ``csv_to_tavo``. ``threads`` is the number of worker threads (default: the
    CPUs this process may use). ``progress``, if given, is called a few times
    a second, and once at the end, as ``progress(bytes_done, total)``, where
    ``total`` is the size of a regular file and ``None`` otherwise; an
    exception it raises stops the conversion and propagates.

    With ``durable`` (the default) the file is flushed to the disk
    (``fsync``) before it is renamed into place, so that even a crash of the
    machine never leaves a target that is only partly written; that waits for
    the disk, and ``durable=False`` leaves the writing to the system, as most
    tools do.

    The interpreter lock is released while the conversion runs. Ctrl-C stops
    it promptly with ``KeyboardInterrupt``. On any failure the temporary file
    is removed and the target is left as it was.

    Raises ``ValueError`` for a document ``csv_to_tavo`` refuses (the same
    message) or a bad argument, ``OSError`` (``FileNotFoundError``,
    ``PermissionError``, ``IsADirectoryError``, ...) with the path and the
    system's reason when the source cannot be read or the target written, and
    ``TypeError`` for a source that cannot be read.
    """
    threads = _thread_count(threads)
    target_path = os.fspath(target)
    if isinstance(target_path, bytes):
        target_path = os.fsdecode(target_path)
    with _opened_source(source) as opened:
        if os.path.isdir(target_path):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), target_path)
        fd, temporary = _create_partial_file(target_path)
        try:
            try:
                counts = opened.convert(fd, chunk_size, sample_rows, threads, progress, target_path)
                # On disk before it takes the target's name, so that a crash
                # never leaves a target that is only partly written.
                if durable:
                    try:
                        os.fsync(fd)
                    except OSError as e:
                        raise type(e)(e.errno, e.strerror, target_path) from None
            finally:
                os.close(fd)
            os.replace(temporary, target_path)
        except BaseException:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise
    return ConversionSummary(*counts)


def convert_to_descriptor(
    source: Any, fd: int, *, chunk_size: int = 10000, sample_rows: int = 1000,
    threads: int | None = None, progress: ProgressCallback | None = None, target_name: str = "<output>",
) -> ConversionSummary:
    """Like ``convert_file``, but writes to the open file descriptor ``fd``
    (standard output, say) as the file is made, with no temporary file: on
    failure, what was written stays written."""
    threads = _thread_count(threads)
    with _opened_source(source) as opened:
        counts = opened.convert(fd, chunk_size, sample_rows, threads, progress, target_name)
    return ConversionSummary(*counts)


def _thread_count(threads: int | None) -> int:
    if threads is None:
        return max(1, min(os.process_cpu_count() or 1, 1024))
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if not 1 <= threads <= 1024:
        raise ValueError(f"threads must be between 1 and 1024, not {threads}")
    return threads


class _opened_source:
    """The source as the engine takes it: a file descriptor or an object,
    bytes to serve first, the total size if known, and the name for errors."""

    def __init__(self, source: Any) -> None:
        self._source = source
        self._file: io.FileIO | None = None
        self._opened: tuple[Any, bytes, int | None, str | None] = (None, b"", None, None)

    def __enter__(self) -> _opened_source:
        self._opened = self._open()
        return self

    def convert(self, fd: int, chunk_size: int, sample_rows: int, threads: int,
                progress: ProgressCallback | None, target_name: str) -> tuple[int, int, int]:
        """Runs the engine from this source into ``fd``: (bytes read, bytes written, rows)."""
        reader, prefix, total, source_name = self._opened
        return _stream.convert(reader, fd, chunk_size, sample_rows, threads, progress=progress, total=total,
                               prefix=prefix, source_name=source_name, target_name=target_name)

    def _open(self) -> tuple[Any, bytes, int | None, str | None]:
        source = self._source
        if isinstance(source, (str, bytes, os.PathLike)):
            path = os.fspath(source)
            self._file = open(path, "rb", buffering=0)  # noqa: SIM115 - closed in __exit__
            fd = self._file.fileno()
            return fd, b"", _regular_size(fd), os.fsdecode(path)
        name = getattr(source, "name", None)
        name = name if isinstance(name, str) else None
        if isinstance(source, socket.socket):
            return source.fileno(), b"", None, name
        if isinstance(source, io.TextIOBase):
            raise TypeError("source must be opened in binary mode, not as text")
        descriptor = _direct_descriptor(source)
        if descriptor is not None:
            fd, prefix = descriptor
            return fd, prefix, _regular_size(fd, len(prefix)), name
        if not (hasattr(source, "readinto") or hasattr(source, "read")):
            raise TypeError(
                f"source must be a path or a readable binary file object, not {type(source).__name__}")
        return source, b"", None, name

    def __exit__(self, *exc_info: object) -> None:
        if self._file is not None:
            self._file.close()


def _direct_descriptor(source: Any) -> tuple[int, bytes] | None:
    """A file descriptor that yields the same bytes as ``source``'s own
    methods, and the bytes ``source`` holds in its buffer already; ``None``
    where there is no such descriptor (a decompressing file, an in-memory
    stream, a wrapper of any kind)."""
    if type(source) is io.FileIO:
        return source.fileno(), b""
    if type(source) is io.BufferedReader and type(source.raw) is io.FileIO:
        # What the buffer holds comes first: peek() returns it without
        # reading (or does one read when it is empty), and read() then takes
        # exactly those bytes from the buffer.
        held = source.peek(1)
        prefix = source.read(len(held)) if held else b""
        return source.fileno(), prefix
    return None


def _regular_size(fd: int, held: int = 0) -> int | None:
    """The bytes a regular file has left to give, ``held`` of them already
    taken into a buffer; None for anything else."""
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            return None
        return max(0, info.st_size - os.lseek(fd, 0, os.SEEK_CUR) + held)
    except OSError:
        return None


def _create_partial_file(target: str) -> tuple[int, str]:
    """A new, empty temporary file beside ``target`` (mode 0666 less the umask)."""
    directory, name = os.path.split(os.path.abspath(target))
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    for _ in range(100):
        temporary = os.path.join(directory, f".{name}.{secrets.token_hex(4)}{partial_file_suffix}")
        try:
            return os.open(temporary, flags, 0o666), temporary
        except FileExistsError:
            continue
        except OSError as e:
            # The path the user gave, not the temporary name, is what failed.
            raise type(e)(e.errno, e.strerror, target) from None
    raise FileExistsError(errno.EEXIST, "no free temporary file name", directory)
