"""Convert CSV files of any size: ``convert_file(source, target)``.

The document is read as it arrives, converted on several threads and written
in order, with memory that does not grow with its size; the file written is
byte for byte what ``csv_to_tavo`` returns for the whole document, and a
document that ``csv_to_tavo`` refuses fails with the same ``ValueError``.
The engine is the native module ``pytavo._stream``; this module opens the
source, and writes the output to a file in the target's directory that takes
the target's name only once it is complete: on Linux an unnamed file
(``O_TMPFILE``), which vanishes with the process that writes it, wherever the
file system allows one, and a hidden temporary file beside the target
elsewhere.
"""

from __future__ import annotations

import errno
import io
import os
import secrets
import socket
import stat
import sys
import tempfile
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, BinaryIO

from pytavo import _stream
from pytavo.conversion import ColumnReport, column_reports, option_arguments
from pytavo.reader import ValueType

__all__ = ["ConversionSummary", "convert_file", "partial_file_suffix"]

#: The ending of the temporary file a conversion writes beside its target, as
#: ``.<target name>.<random>.pytavo-partial`` (the target's name shortened
#: where the whole would be too long for the file system). Where the output
#: is an unnamed file, this name exists only for the moment before the
#: rename; where the file system refuses unnamed files, a process that is
#: killed may leave one behind. Its name never ends in ``.tavo``.
partial_file_suffix = ".pytavo-partial"

#: Whether the output is first written to an unnamed file (Linux: O_TMPFILE,
#: linked through /proc/self/fd). Each conversion still falls back to a named
#: temporary file where the file system or the system refuses; the tests turn
#: this off to run that path on any file system.
_unnamed_files = sys.platform == "linux" and hasattr(os, "O_TMPFILE") and hasattr(os, "O_PATH")

ProgressCallback = Callable[[int, "int | None"], object]


@dataclass(frozen=True)
class ConversionSummary:
    """What ``convert_file`` did: bytes of CSV read, bytes of TAVO written, data
    rows, and a ``ColumnReport`` for every output column (its type, and the
    cells it stored as empty or could not keep)."""

    bytes_read: int
    bytes_written: int
    rows: int
    columns: tuple[ColumnReport, ...] = ()


def convert_file(
    source: str | os.PathLike[str] | os.PathLike[bytes] | bytes | BinaryIO | Any,
    target: str | os.PathLike[str],
    *,
    chunk_size: int = 10000,
    sample_rows: int | None = 1000,
    threads: int | None = None,
    progress: ProgressCallback | None = None,
    durable: bool = True,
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
) -> ConversionSummary:
    """Convert the CSV document ``source`` into the TAVO file ``target``.

    ``source`` is a path, or a readable binary file object: an open file, a
    pipe, ``sys.stdin.buffer``, a socket, or any object with ``readinto`` or
    ``read`` (``gzip.open(...)``, for instance). It is read once, from its
    current position, as it arrives. ``target`` is a path; an existing file
    there is replaced only when the conversion succeeds. A symbolic link is
    followed: the file it names is replaced (or, for a link to nothing,
    created) and the link stays. A target that is the source itself, under
    any name (a hard or symbolic link, ``/proc/self/fd/N``), is refused
    before anything is written.

    ``chunk_size`` and ``sample_rows`` mean what they mean for
    ``csv_to_tavo``; ``sample_rows=None`` infers the types from every row, as
    for ``pytavo.convert``: a regular file is then read twice (once to infer
    the types, on every thread, and once to convert), and any other source (a
    pipe, a decompressing file) is first copied into an unnamed temporary
    file in the target's directory (a hidden one, removed at once, where the
    file system refuses unnamed files), which vanishes with the conversion.
    ``separator``, ``quote_char``, ``has_header``,
    ``column_names``, ``skip_rows``, ``comment_prefix``, ``encoding``,
    ``null_values``, ``schema_overrides``, ``strict`` and ``columns`` what they mean for
    ``pytavo.convert``, whose result for the whole document is the file
    written, byte for byte (a bad one raises ``ValueError`` before anything
    is read). ``threads`` is the number of worker threads (default: chosen
    from the CPUs this process may use, leaving a CPU to each of the threads
    that read and write, at most 12; every CPU on up to four). ``progress``,
    if given, is called a few times a second, and once at the end, as
    ``progress(bytes_done, total)``, where
    ``total`` is the size of a regular file and ``None`` otherwise; an
    exception it raises stops the conversion and propagates.

    With ``durable`` (the default) the file is flushed to the disk
    (``fsync``) before it takes the target's name, so that even a crash of
    the machine never leaves a target that is only partly written, and its
    directory after the rename, so that the new file stays once this
    returns; that waits for the disk, and ``durable=False`` leaves the
    writing to the system, as most tools do.

    The interpreter lock is released while the conversion runs. Ctrl-C stops
    it promptly with ``KeyboardInterrupt``. On any failure the file being
    written is removed and the target is left as it was. On Linux the output
    is an unnamed file until it is complete, so that even a process that is
    killed (SIGKILL, SIGTERM) leaves nothing behind; where the file system
    refuses unnamed files, a killed process may leave a hidden temporary
    file ending in ``partial_file_suffix`` beside the target.

    Raises ``ValueError`` for a document ``csv_to_tavo`` refuses (the same
    message), a bad argument or a target that is the source, ``OSError``
    (``FileNotFoundError``, ``PermissionError``, ``IsADirectoryError``, a
    loop of symbolic links, ...) with the path and the system's reason when
    the source cannot be read or the target written, and ``TypeError`` for a
    source that cannot be read.
    """
    threads = _thread_count(threads)
    dialect = option_arguments(dict(separator=separator, quote_char=quote_char, has_header=has_header,
                                    column_names=column_names, skip_rows=skip_rows,
                                    comment_prefix=comment_prefix, encoding=encoding, null_values=null_values,
                                    schema_overrides=schema_overrides, strict=strict, columns=columns))
    target_path = target_name(target)
    with _opened_source(source) as opened:
        counts = write_replacing(
            target_path,
            lambda fd: opened.convert(fd, chunk_size, sample_rows, threads, progress, target_path, dialect,
                                      os.path.dirname(os.path.realpath(target_path))),
            source_identity=opened.identity(), durable=durable)
    return _summary(counts)


def target_name(target: str | os.PathLike[str] | os.PathLike[bytes]) -> str:
    """The target path as a ``str``, the name its errors carry."""
    path = os.fspath(target)
    return os.fsdecode(path) if isinstance(path, bytes) else path


def write_replacing[T](target_path: str, write: Callable[[int], T], *,
                       source_identity: tuple[int, int] | None = None, durable: bool = True) -> T:
    """Runs ``write(fd)`` into a new file that replaces ``target_path`` only
    once ``write`` has returned, and returns what it returned; on any failure
    the new file is removed and the target is left as it was.

    A symbolic link is followed: the file it names is replaced (or created)
    and the link stays. A target that is the file with ``source_identity``
    (its device and inode), under any name, is refused with ``ValueError``
    before anything is written. ``durable`` means what it means for
    ``convert_file``."""
    # The file to replace: where a symbolic link points, not the link.
    destination = os.path.realpath(target_path)
    if os.path.isdir(destination):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), target_path)
    try:
        existing = os.stat(destination)
    except FileNotFoundError:
        pass
    except OSError as e:  # a loop of links, a name too long, a file as a directory, ...
        raise type(e)(e.errno, e.strerror, target_path) from None
    else:
        if source_identity is not None and source_identity == (existing.st_dev, existing.st_ino):
            raise ValueError(f"{target_path}: the output would overwrite the input")
    output = _Output(destination, target_path)
    try:
        result = write(output.fd)
        output.commit(durable)
    except BaseException:
        output.discard()
        raise
    return result


def convert_to_descriptor(
    source: Any, fd: int, *, chunk_size: int = 10000, sample_rows: int | None = 1000,
    threads: int | None = None, progress: ProgressCallback | None = None, target_name: str = "<output>",
    **dialect: Any,
) -> ConversionSummary:
    """Like ``convert_file``, but writes to the open file descriptor ``fd``
    (standard output, say) as the file is made, with no temporary file: on
    failure, what was written stays written (a source that is not a regular
    file is copied for ``sample_rows=None`` into the system's temporary
    directory). ``dialect``: the options of ``pytavo.convert``."""
    threads = _thread_count(threads)
    with _opened_source(source) as opened:
        counts = opened.convert(fd, chunk_size, sample_rows, threads, progress, target_name,
                                option_arguments(dialect), tempfile.gettempdir())
    return _summary(counts)


def _summary(counts: tuple[int, int, int, list[_stream._ColumnTuple]]) -> ConversionSummary:
    bytes_read, bytes_written, rows, columns = counts
    return ConversionSummary(bytes_read, bytes_written, rows, column_reports(columns))


#: The most worker threads the default gives: one reader thread finds the
#: records for about this many (it scans about 6 GB/s, a worker converts
#: about 1 GB/s); beyond it more workers only hold more pieces in memory.
_MOST_DEFAULT_THREADS = 12


def _default_threads(cpus: int | None = None) -> int:
    """The worker threads ``convert_file`` runs on by default, for ``cpus``
    CPUs (default: those this process may use). Besides the workers the
    conversion runs a reader thread (which finds the records), a writer
    thread and, for a regular file, input threads (one per four workers, at
    most three); these are busy in proportion to the workers' output. On up
    to four CPUs every CPU gets a worker: there the other threads take little.
    Beyond, the workers are as many as leave a CPU to each of the others, and
    at most ``_MOST_DEFAULT_THREADS``."""
    cpus = max(1, cpus if cpus is not None else os.process_cpu_count() or 1)
    workers = 1
    while workers < _MOST_DEFAULT_THREADS and (workers + 1) + min(3, max(1, (workers + 1) // 4)) + 2 <= cpus:
        workers += 1
    return max(workers, min(cpus, 4))


def _thread_count(threads: int | None) -> int:
    if threads is None:
        return _default_threads()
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

    def convert(self, fd: int, chunk_size: int, sample_rows: int | None, threads: int,
                progress: ProgressCallback | None, target_name: str,
                dialect: dict[str, Any], spool_directory: str) -> tuple[int, int, int, list[_stream._ColumnTuple]]:
        """Runs the engine from this source into ``fd``: (bytes read, bytes written, rows, columns).
        With ``sample_rows=None`` a source that is not a regular file (which
        the engine reads twice) is copied into a temporary file in
        ``spool_directory`` first, and converted from there."""
        reader, prefix, total, source_name = self._opened
        if sample_rows is not None or total is not None:
            return _stream.convert(reader, fd, chunk_size, sample_rows, threads, progress=progress, total=total,
                                   prefix=prefix, source_name=source_name, target_name=target_name, **dialect)
        spool = _spool_file(spool_directory, target_name)
        try:
            _copy_into(spool, prefix, reader, source_name, target_name)
            os.lseek(spool, 0, os.SEEK_SET)
            return _stream.convert(spool, fd, chunk_size, None, threads, progress=progress, total=None,
                                   source_name=source_name, target_name=target_name, **dialect)
        finally:
            os.close(spool)

    def identity(self) -> tuple[int, int] | None:
        """The device and inode of the file the source reads, if it reads one."""
        reader = self._opened[0]
        fd = reader if isinstance(reader, int) else _file_descriptor(reader)
        if fd is None:
            return None
        try:
            info = os.fstat(fd)
        except OSError:
            return None
        return info.st_dev, info.st_ino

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


#: The bytes copied at a time into a temporary file.
_SPOOL_BYTES = 1 << 20


def _spool_file(directory: str, target_name: str) -> int:
    """A new temporary file in ``directory``, open for reading and writing,
    that has no name: an unnamed file (``O_TMPFILE``) where the file system
    allows one, else a hidden file removed as soon as it is open. Either way
    it vanishes once closed, whatever ends the process."""
    flags = os.O_RDWR | getattr(os, "O_CLOEXEC", 0)
    if _unnamed_files:
        try:
            return os.open(directory or ".", os.O_TMPFILE | flags, 0o600)
        except OSError:
            pass  # refused here: a named file is made, or fails and says why
    for _ in range(100):
        temporary = os.path.join(directory, _partial_name(directory, os.path.basename(target_name)))
        try:
            fd = os.open(temporary, flags | os.O_CREAT | os.O_EXCL, 0o600)
        except FileExistsError:
            continue
        except OSError as e:
            raise type(e)(e.errno, e.strerror, target_name) from None
        try:
            os.unlink(temporary)
        except OSError as e:
            os.close(fd)
            raise type(e)(e.errno, e.strerror, target_name) from None
        return fd
    raise FileExistsError(errno.EEXIST, "no free temporary file name", directory)


def _copy_into(fd: int, prefix: bytes, reader: Any, source_name: str | None, target_name: str) -> None:
    """Writes ``prefix`` and then all that ``reader`` (a file descriptor or
    an object with ``readinto`` or ``read``) gives into ``fd``. A failed read
    is an ``OSError`` naming the source, a failed write one naming the target
    (whose directory holds the file)."""
    def write(data: bytes | memoryview) -> None:
        view = memoryview(data)
        try:
            while view:
                view = view[os.write(fd, view):]
        except OSError as e:
            raise type(e)(e.errno, e.strerror, target_name) from None

    write(prefix)
    if isinstance(reader, int):
        while True:
            try:
                data = os.read(reader, _SPOOL_BYTES)
            except OSError as e:
                raise type(e)(e.errno, e.strerror, source_name) from None
            if not data:
                return
            write(data)
    readinto = getattr(reader, "readinto", None)
    if readinto is not None:
        buffer = bytearray(_SPOOL_BYTES)
        while n := readinto(buffer):
            write(memoryview(buffer)[:n])
        return
    while data := reader.read(_SPOOL_BYTES):
        write(data)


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


def _file_descriptor(source: Any) -> int | None:
    """The descriptor below a file object (a decompressing file's underlying
    file, say), or None."""
    try:
        fd = source.fileno()
    except (AttributeError, OSError, ValueError, TypeError):
        return None
    return fd if isinstance(fd, int) and not isinstance(fd, bool) else None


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


class _Output:
    """The file a conversion writes, in the directory of ``path``, the file it
    is to replace; ``target`` is the name the caller gave, which errors carry.

    On Linux it is an unnamed file (``O_TMPFILE``) where the file system
    allows one: it has no name until ``commit`` links it through
    ``/proc/self/fd`` and renames it over ``path``, so that a process killed
    while writing leaves nothing. Elsewhere it is a hidden temporary file
    beside ``path`` (``partial_file_suffix``), renamed over it by ``commit``.
    Either way its mode is 0666 less the umask, as for any new file.
    """

    def __init__(self, path: str, target: str) -> None:
        self._path = path
        self._target = target
        self._directory, self._name = os.path.split(path)
        self._directory_fd = -1  # the directory, for an unnamed file
        self._temporary: str | None = None  # a name to remove on failure
        self.fd = -1
        if _unnamed_files:
            self.fd = self._open_unnamed()
        if self.fd < 0:
            self.fd, self._temporary = self._create_named()

    def commit(self, durable: bool) -> None:
        """Gives the complete file the target's place; on failure, raises and
        leaves to ``discard`` what is to be removed."""
        try:
            if durable:
                # On disk before it takes the target's name, so that a crash
                # never leaves a target that is only partly written.
                os.fsync(self.fd)
            if self._directory_fd >= 0:
                self._link_unnamed()
            else:
                os.close(self.fd)
                self.fd = -1
                assert self._temporary is not None  # a named file was made when no unnamed one was
                os.replace(self._temporary, self._path)
                self._temporary = None
        except OSError as e:
            raise type(e)(e.errno, e.strerror, self._target) from None
        self.discard()  # closes what is open; nothing is left to remove
        if durable:
            _sync_directory(self._directory)

    def discard(self) -> None:
        """Closes the file and removes it (an unnamed one vanishes as it is
        closed): the target stays as it was."""
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
        if self._temporary is not None:
            try:
                os.unlink(self._temporary, dir_fd=self._directory_fd if self._directory_fd >= 0 else None)
            except OSError:
                pass
            self._temporary = None
        if self._directory_fd >= 0:
            os.close(self._directory_fd)
            self._directory_fd = -1

    def _open_unnamed(self) -> int:
        """An unnamed file in the directory, or -1 where the file system
        refuses one or its descriptor cannot be linked through /proc."""
        try:
            self._directory_fd = os.open(self._directory or ".", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
            fd = os.open(".", os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o666, dir_fd=self._directory_fd)
        except OSError:
            # Unsupported (EOPNOTSUPP, EISDIR from a system without it, ...)
            # or a real failure: the named file then fails the same way, and
            # reports it as it always has.
            self.discard()
            return -1
        try:
            linked = os.stat(f"/proc/self/fd/{fd}")
            opened = os.fstat(fd)
            if (linked.st_dev, linked.st_ino) == (opened.st_dev, opened.st_ino):
                return fd
        except OSError:
            pass
        os.close(fd)
        self.discard()
        return -1

    def _link_unnamed(self) -> None:
        # os.link follows the /proc link (linkat with AT_SYMLINK_FOLLOW) only
        # when given a directory descriptor; without one it calls link(2),
        # which would link the /proc entry itself.
        source = f"/proc/self/fd/{self.fd}"
        where = self._directory_fd
        try:
            # A name that is free takes the file at once.
            os.link(source, self._name, dst_dir_fd=where, follow_symlinks=True)
            return
        except FileExistsError:
            pass
        for _ in range(100):
            temporary = _partial_name(self._directory, self._name)
            try:
                os.link(source, temporary, dst_dir_fd=where, follow_symlinks=True)
                break
            except FileExistsError:
                continue
        else:
            raise FileExistsError(errno.EEXIST, "no free temporary file name", self._directory)
        self._temporary = temporary
        os.replace(temporary, self._name, src_dir_fd=where, dst_dir_fd=where)
        self._temporary = None

    def _create_named(self) -> tuple[int, str]:
        """A new, empty temporary file beside the target."""
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
        for _ in range(100):
            temporary = os.path.join(self._directory, _partial_name(self._directory, self._name))
            try:
                return os.open(temporary, flags, 0o666), temporary
            except FileExistsError:
                continue
            except OSError as e:
                # The path the user gave, not the temporary name, is what failed.
                raise type(e)(e.errno, e.strerror, self._target) from None
        raise FileExistsError(errno.EEXIST, "no free temporary file name", self._directory)


def _partial_name(directory: str, name: str) -> str:
    """``.<name>.<random><partial_file_suffix>``, with ``name`` shortened so
    that the whole fits in the longest name the directory's file system takes."""
    try:
        limit = os.pathconf(directory or ".", "PC_NAME_MAX")
    except (OSError, ValueError):
        limit = 255
    ending = f".{secrets.token_hex(4)}{partial_file_suffix}"
    budget = limit - len(os.fsencode(ending)) - 1
    while name and len(os.fsencode(name)) > budget:
        name = name[:-1]
    return f".{name}{ending}"


def _sync_directory(directory: str) -> None:
    """Flushes the directory's entries to the disk (the rename), where the
    file system allows. The target has its new content by now, so a failure
    here is not reported as a failed conversion."""
    try:
        fd = os.open(directory or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)
