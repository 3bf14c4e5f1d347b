"""The command line of pytavo: ``pytavo convert|info|from-arrow``, or ``python -m pytavo ...``.

``convert`` turns CSV files (plain, or compressed with gzip, bzip2 or xz)
into TAVO files through ``pytavo.convert_file``, streaming each on several
threads, and several files at once in worker processes with ``-j``; each
output is written to a temporary file in the target directory and renamed
into place, so a failed or interrupted conversion never leaves a partial file
under the output name.  When the output is standard output and that is a
regular file (``> out.tavo``), a failure cuts it back to where the conversion
began.  ``info`` prints what a TAVO file holds.  ``from-arrow`` writes an
Arrow IPC or Parquet file as a TAVO file through ``pytavo.write_tavo``.

Exit status: 0 on success, 1 when a conversion (or reading a file for
``info``) failed, 2 for a usage error, 130 when interrupted by SIGINT (Ctrl-C)
and 143 when stopped by SIGTERM. SIGTERM is turned into an exception, so that
it cleans up as Ctrl-C does: temporary files are removed and worker processes
stopped.
"""

from __future__ import annotations

import argparse
import csv
import errno
import fcntl
import importlib
import multiprocessing
import os
import signal
import stat
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any

from pytavo.reader import Column, TavoFile, TavoTable, open_tavo, read_tavo

#: The program's name in messages: the console script's, or ``MODULE_PROG``
#: when run as ``python -m pytavo`` (``__main__`` passes it).
PROG = "pytavo"
MODULE_PROG = "python -m pytavo"
STDIO = "-"

#: Exit statuses.
EXIT_OK = 0
EXIT_FAILURE = 1  # a conversion, or reading a file for info, failed
EXIT_USAGE = 2
EXIT_SIGINT = 128 + signal.SIGINT  # 130
EXIT_SIGTERM = 128 + signal.SIGTERM  # 143

#: The largest --threads the converter takes, and the bound of the counts.
MAX_THREADS = 1024
MAX_COUNT = 2**64 - 1

EMPTY_INPUT_NOTE = "empty input: wrote a table with no columns"

#: --sample-rows for every row (sample_rows=None).
ALL_ROWS = "all"


# --------------------------------------------------------------------------
# convert


@dataclass(frozen=True)
class _Job:
    source: str  # a path, or "-" for standard input
    target: str  # a path, or "-" for standard output
    chunk_size: int | None
    sample_rows: int | str | None  # a count, or ALL_ROWS
    threads: int | None
    progress: bool  # show a progress bar on standard error
    dialect: dict[str, Any] = field(default_factory=dict)  # the options of pytavo.convert that were given
    sniff: bool = False  # detect the CSV options from the head of the input


#: Inputs with these endings are decompressed as they are read.
_COMPRESSED = {".gz": "gzip", ".bz2": "bz2", ".xz": "lzma"}


def _default_target(source: str, out_dir: str | None) -> str:
    directory, base = os.path.split(source)
    stem, ext = os.path.splitext(base)
    if ext.lower() in _COMPRESSED:
        base = stem
        stem, ext = os.path.splitext(base)
    base = (stem if ext.lower() == ".csv" else base) + ".tavo"
    return os.path.join(out_dir if out_dir is not None else directory, base)


def _plan(args: argparse.Namespace) -> list[_Job]:
    inputs: list[str] = args.inputs
    if STDIO in inputs and len(inputs) > 1:
        raise _UsageError("'-' (standard input) must be the only input")
    if args.output is not None and len(inputs) > 1:
        raise _UsageError("-o/--output takes a single input; use --out-dir for several")
    if STDIO in inputs and args.out_dir is not None:
        raise _UsageError("--out-dir cannot name the output of '-'; use -o or standard output")
    workers = min(args.jobs or (os.process_cpu_count() or 1), len(inputs))
    threads = args.threads
    if threads is None and workers > 1:
        # Files converted at once share the CPUs.
        threads = max(1, (os.process_cpu_count() or 1) // workers)
    progress = workers <= 1 and not args.no_progress and _is_terminal(sys.stderr)
    dialect = _dialect(args)
    jobs = []
    seen: dict[str, str] = {}
    for source in inputs:
        if args.output is not None:
            target = args.output
        elif source == STDIO:
            target = STDIO
        else:
            target = _default_target(source, args.out_dir)
        if target != STDIO:
            key = os.path.realpath(target)
            if key in seen:
                raise _UsageError(f"{seen[key]} and {source} would both be written to {target}")
            seen[key] = source
            if source != STDIO and os.path.realpath(source) == key:
                raise _UsageError(f"{source}: the output would overwrite the input")
        jobs.append(_Job(source, target, args.chunk_size, args.sample_rows, threads, progress, dialect, args.sniff))
    return jobs


#: Names for the characters that are awkward to type: ``--separator tab``, ``--separator '\t'``.
_CHARACTER_NAMES = {"\\t": "\t", "tab": "\t", "space": " "}


def _dialect(args: argparse.Namespace) -> dict[str, Any]:
    """The dialect options given on the command line, checked: a bad one is a
    usage error, reported before anything is converted."""
    dialect: dict[str, Any] = {}
    if args.separator is not None:
        dialect["separator"] = _CHARACTER_NAMES.get(args.separator, args.separator)
    if args.quote is not None:
        dialect["quote_char"] = _CHARACTER_NAMES.get(args.quote, args.quote) if args.quote else None
    if args.no_header:
        dialect["has_header"] = False
    if args.column_names is not None:
        dialect["column_names"] = _column_names(args.column_names)
    if args.skip_rows is not None:
        dialect["skip_rows"] = args.skip_rows
    if args.comment is not None:
        dialect["comment_prefix"] = args.comment
    if args.encoding is not None:
        dialect["encoding"] = args.encoding
    if args.null is not None:
        dialect["null_values"] = args.null
    if args.type is not None:
        dialect["schema_overrides"] = _types(args.type)
    if args.strict:
        dialect["strict"] = True
    if args.columns is not None:
        dialect["columns"] = [name for given in args.columns for name in _column_names(given)]
    # The conversion's own check, on a document of nothing (whose width, 0,
    # says nothing of the names' number: that is the conversion's to check).
    from pytavo.conversion import convert

    try:
        # (The names a schema override or --columns gives are checked against each input's columns.)
        convert(b"", **{k: v for k, v in dialect.items() if k not in ("column_names", "schema_overrides", "columns")})
    except ValueError as e:
        raise _UsageError(str(e)) from None
    return dialect


def _types(given: list[str]) -> dict[str, str]:
    """``--type NAME=TYPE``, repeatable: the types by column name (the type's
    name in any case; the last ``=`` ends the name)."""
    from pytavo.conversion import OVERRIDE_TYPES, overrides

    by_lower = {name.lower(): name for name in OVERRIDE_TYPES}
    types: dict[str, str] = {}
    for item in given:
        name, equals, type_name = item.rpartition("=")
        if not equals:
            raise _UsageError(f"--type {item!r}: expected NAME=TYPE")
        types[name] = by_lower.get(type_name.lower(), type_name)
    try:
        overrides(types)
    except ValueError as e:
        raise _UsageError(str(e)) from None
    return types


def _column_names(text: str) -> list[str]:
    """``--column-names``: one CSV record, so ``id,name`` is two names and a
    name with a comma is quoted: ``'id,"last, first"'``."""
    records = list(csv.reader([text], strict=True))
    return records[0] if records else [""]


def _is_terminal(stream: Any) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):
        return False


def _current_umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _open_input(source: str) -> Any:
    """Standard input, a decompressing reader for a compressed file, or the path itself."""
    if source == STDIO:
        return sys.stdin.buffer
    module = _COMPRESSED.get(os.path.splitext(source)[1].lower())
    if module is None:
        return source
    return importlib.import_module(module).open(source, "rb")


class _ProgressBar:
    """A progress bar on standard error for one conversion (tqdm)."""

    def __init__(self, label: str) -> None:
        from tqdm import tqdm  # imported only when a bar is shown

        self._bar = tqdm(desc=label, unit="B", unit_scale=True, unit_divisor=1024, total=None,
                         file=sys.stderr, leave=False, dynamic_ncols=True)

    def __call__(self, done: int, total: int | None) -> None:
        if total is not None and self._bar.total != total:
            self._bar.total = total
        self._bar.update(done - self._bar.n)

    def close(self) -> None:
        self._bar.close()


def _progress_bar(label: str) -> _ProgressBar | None:
    try:
        return _ProgressBar(label)
    except ImportError:  # tqdm is a dependency, but the conversion does not need it
        return None


@dataclass(frozen=True)
class _Outcome:
    error: str | None = None  # why the conversion failed
    summary: str = ""  # the line --summary prints
    note: str | None = None  # said on standard error even on success
    label: str = ""  # the input's name
    warnings: tuple[str, ...] = ()  # one line per column that lost cells, said unless --quiet


def lost_cells_warnings(columns: Sequence[Any]) -> tuple[str, ...]:
    """One line per column (a ``ColumnReport``) that stored cells as invalid:
    ``quantity (Int): 1 cell did not fit and was stored as invalid; first at
    record 47: 'n/a'``."""
    lines = []
    for column in columns:
        n = column.invalid_cells
        if n == 0:
            continue
        what = "1 cell did not fit and was stored" if n == 1 else f"{n:,} cells did not fit and were stored"
        record, text = column.first_invalid[0]
        lines.append(f"{column.name} ({column.value_type.name}): {what} as invalid; "
                     f"first at record {record}: {text!r}")
    return tuple(lines)


class _Terminated(BaseException):
    """SIGTERM, raised where the program is, so that it cleans up as Ctrl-C does."""


@contextmanager
def _cut_back_on_failure(fd: int) -> Iterator[None]:
    """On any failure (interruptions too), cuts a regular file open on ``fd``
    back to its length before the block, and puts its offset there; what an
    append (``>>``) found in the file stays. Pipes and terminals keep what
    they were given."""
    start = None
    try:
        info = os.fstat(fd)
        if stat.S_ISREG(info.st_mode):
            appending = fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_APPEND
            start = info.st_size if appending else os.lseek(fd, 0, os.SEEK_CUR)
    except OSError:
        pass
    try:
        yield
    except BaseException:
        if start is not None:
            try:
                os.ftruncate(fd, start)
                os.lseek(fd, start, os.SEEK_SET)
            except OSError:
                pass
        raise


_EMPTY_TABLE_SIZE: int | None = None


def _wrote_no_columns(rows: int, bytes_written: int) -> bool:
    """Whether a conversion wrote the table of no columns: the one file that
    an empty document, one of only empty lines or only a byte-order mark
    gives. Every table with a column is longer."""
    global _EMPTY_TABLE_SIZE
    if rows != 0:
        return False
    if _EMPTY_TABLE_SIZE is None:
        from pytavo import csv_to_tavo

        _EMPTY_TABLE_SIZE = len(csv_to_tavo(b""))
    return bytes_written == _EMPTY_TABLE_SIZE


def _convert_one(job: _Job) -> _Outcome:
    """Convert one input."""
    from pytavo.file_converter import convert_file, convert_to_descriptor

    label = "<stdin>" if job.source == STDIO else job.source
    where = "<stdout>" if job.target == STDIO else job.target
    options: dict[str, Any] = {"threads": job.threads}
    if job.chunk_size is not None:
        options["chunk_size"] = job.chunk_size
    if job.sample_rows is not None:
        options["sample_rows"] = None if job.sample_rows == ALL_ROWS else job.sample_rows
    options.update(job.dialect)
    bar = _progress_bar(os.path.basename(label)) if job.progress else None
    if bar is not None:
        options["progress"] = bar
    source: Any = None
    try:
        try:
            source = _open_input(job.source)
        except OSError as e:
            return _Outcome(f"{label}: cannot read: {e.strerror or e}")
        if job.sniff:
            source = _sniffed(source, label, options)
        started = time.perf_counter()
        if job.target == STDIO:
            sys.stdout.flush()
            fd = sys.stdout.fileno()
            with _cut_back_on_failure(fd):
                summary = convert_to_descriptor(source, fd, target_name="<stdout>", **options)
        else:
            summary = convert_file(source, job.target, **options)
        elapsed = time.perf_counter() - started
    except (KeyboardInterrupt, SystemExit, _Terminated):
        raise
    except OSError as e:
        if job.target == STDIO and e.errno == errno.EPIPE:
            # The reader of standard output went away (`| head`): main() stays quiet.
            raise BrokenPipeError(e.errno, e.strerror) from None
        names = {os.fsdecode(n) for n in (e.filename, e.filename2) if isinstance(n, (str, bytes))}
        if job.target in names or (job.target == STDIO and "<stdout>" in names):
            return _Outcome(f"{label}: cannot write {where}: {e.strerror or e}")
        return _Outcome(f"{label}: cannot read: {e.strerror or e}")
    except EOFError as e:  # a compressed input cut short
        return _Outcome(f"{label}: cannot read: {e}")
    except ValueError as e:
        return _Outcome(f"{label}: {e}")
    except BaseException as e:  # noqa: BLE001 - the converter's fault class derives from BaseException
        return _Outcome(f"{label}: {type(e).__name__}: {e}")
    finally:
        if bar is not None:
            bar.close()
        if source is not None and not isinstance(source, str) and source is not sys.stdin.buffer:
            source.close()
    text = (f"{label} -> {where}: {summary.bytes_read:,} bytes in, {summary.bytes_written:,} bytes out, "
            f"{elapsed * 1000:.2f} ms")
    note = f"{label}: {EMPTY_INPUT_NOTE}" if _wrote_no_columns(summary.rows, summary.bytes_written) else None
    return _Outcome(summary=text, note=note, label=label, warnings=lost_cells_warnings(summary.columns))


class _HeadThenRest:
    """A binary file object that gives ``head`` and then the rest of
    ``rest``: an input whose head was read for detecting its options."""

    def __init__(self, head: bytes, rest: Any) -> None:
        self._head = memoryview(head)
        self._rest = rest

    def read(self, n: int = -1) -> bytes:
        if not self._head:
            data: bytes = self._rest.read(n)
            return data
        if n < 0:
            rest: bytes = self._rest.read()
            part = bytes(self._head) + rest
        else:
            part = bytes(self._head[:n])
        self._head = self._head[len(part):]
        return part

    def close(self) -> None:
        if self._rest is not sys.stdin.buffer:
            self._rest.close()


def _sniffed(source: Any, label: str, options: dict[str, Any]) -> Any:
    """Adds to ``options`` those detected from the head of ``source`` that
    they do not set already (options given on the command line win), says
    what was detected on standard error, and returns the source to convert:
    the path, or a file object that gives the head read again."""
    from pytavo.sniff import read_head, sniff_head

    opened = None
    if isinstance(source, str) and not stat.S_ISREG(os.stat(source).st_mode):
        # A pipe gives its bytes once: read here, and closed with the wrapper.
        source = opened = open(source, "rb")  # noqa: SIM115
    try:
        head, complete = read_head(source)
    except BaseException:
        if opened is not None:
            opened.close()
        raise
    detected = sniff_head(head, complete)
    for name, value in detected.items():
        options.setdefault(name, value)
    said = ", ".join(f"{name}={value!r}" for name, value in detected.items()) or "nothing (defaults kept)"
    print(f"{label}: detected {said}", file=sys.stderr)
    if isinstance(source, str):
        return source
    return _HeadThenRest(head, source)


# The worker processes of -j. The main process stops them, with SIGTERM, on
# Ctrl-C (which reaches the whole process group: the workers ignore it) and
# on its own SIGTERM; a worker that is converting removes its temporary file
# before it exits.

_worker_busy = False


def _start_worker() -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _worker_sigterm)


def _worker_sigterm(signum: int, frame: object) -> None:
    # Once: a second SIGTERM (the pool's own clean-up sends one too) must not
    # cut short the removal of the temporary file.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if _worker_busy:
        raise _Terminated
    os._exit(EXIT_SIGTERM)


def _convert_in_worker(job: _Job) -> _Outcome:
    global _worker_busy
    try:
        _worker_busy = True
        return _convert_one(job)
    except _Terminated:
        os._exit(EXIT_SIGTERM)
    finally:
        _worker_busy = False


def _stop_workers(pool: ProcessPoolExecutor) -> None:
    """Stops the pool's work at once: nothing more starts, and each worker is
    sent SIGTERM (SIGKILL if it has not exited after a few seconds)."""
    previous = {s: signal.signal(s, signal.SIG_IGN) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        pool.shutdown(wait=False, cancel_futures=True)
        workers = multiprocessing.active_children()  # the CLI starts no other processes
        for worker in workers:
            worker.terminate()
        deadline = time.monotonic() + 10
        for worker in workers:
            worker.join(max(0.0, deadline - time.monotonic()))
            if worker.is_alive():
                worker.kill()
                worker.join()
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def _run_convert(args: argparse.Namespace) -> int:
    jobs = _plan(args)
    if args.out_dir is not None:
        try:
            os.makedirs(args.out_dir, exist_ok=True)
        except OSError as e:
            _error(args.prog, f"cannot create {args.out_dir}: {e.strerror or e}")
            return EXIT_FAILURE
    workers = min(args.jobs or (os.process_cpu_count() or 1), len(jobs))
    failures = 0

    def report(outcome: _Outcome) -> None:
        nonlocal failures
        if outcome.error is not None:
            _error(args.prog, outcome.error)
            failures += 1
            return
        if args.summary:
            print(outcome.summary, file=sys.stderr)
        if outcome.note is not None:
            print(f"{args.prog}: {outcome.note}", file=sys.stderr)
        if not args.quiet:
            for line in outcome.warnings:
                print(f"{outcome.label}: {line}" if len(jobs) > 1 else line, file=sys.stderr)

    if workers <= 1:
        for job in jobs:
            report(_convert_one(job))
    else:
        pool = ProcessPoolExecutor(max_workers=workers, initializer=_start_worker)
        try:
            futures = [pool.submit(_convert_in_worker, job) for job in jobs]
            for job, future in zip(jobs, futures, strict=True):
                try:
                    outcome = future.result()
                except BrokenProcessPool:
                    outcome = _Outcome(f"{job.source}: the worker process converting it died")
                report(outcome)
        except BaseException:
            _stop_workers(pool)
            raise
        finally:
            pool.shutdown(wait=True, cancel_futures=True)
    return EXIT_FAILURE if failures else EXIT_OK


# --------------------------------------------------------------------------
# info

_CONTROL = {c: f"\\x{c:02x}" for c in range(32)} | {0x7F: "\\x7f", 9: "\\t", 10: "\\n", 13: "\\r"}
INVALID = "<invalid>"


def _cell(value: Any, width: int = 32) -> str:
    if value is None:
        return INVALID
    if isinstance(value, str):
        text = value.translate(_CONTROL) if value else '""'
    elif isinstance(value, bytes):
        text = "0x" + value.hex() if value else '""'
    elif isinstance(value, float):
        text = repr(value)
    else:
        text = str(value)
    if len(text) > width:
        text = text[: width - 3] + "..."
    return text


def _format_table(header: Sequence[str], rows: Sequence[Sequence[str]], indent: str = "  ") -> list[str]:
    widths = [len(h) for h in header]
    for row in rows:
        widths = [max(w, len(c)) for w, c in zip(widths, row, strict=True)]
    lines = [indent + "  ".join(h.ljust(w) for h, w in zip(header, widths, strict=True)).rstrip()]
    lines.append(indent + "  ".join("-" * w for w in widths))
    lines += [indent + "  ".join(c.ljust(w) for c, w in zip(row, widths, strict=True)).rstrip() for row in rows]
    return lines


def _runs(counts: Sequence[int]) -> str:
    """Slice sizes with repeats folded: 10000 x3, 250."""
    parts = []
    i = 0
    while i < len(counts):
        j = i
        while j < len(counts) and counts[j] == counts[i]:
            j += 1
        parts.append(f"{counts[i]} x{j - i}" if j - i > 1 else str(counts[i]))
        i = j
    return ", ".join(parts)


@dataclass(frozen=True)
class _Facts:
    """What ``info`` prints of a table."""

    version: tuple[int, int]
    metadata: Sequence[Any]
    declarations: Sequence[Any]
    columns: Sequence[tuple[str, Any, dict[str, Any]]]  # name, value type, properties
    slice_row_counts: Sequence[int]
    invalid: Sequence[int]
    replaced: Sequence[int | None]
    coded: Sequence[int | None]
    shown: TavoTable | None  # the first rows


def describe(table: TavoTable, source: str, size: int, rows: int = 10) -> str:
    """The text that ``info`` prints for a table read from ``source``."""
    facts = _Facts(table.version, table.metadata, table.declarations,
                   [(c.name, c.value_type, c.properties) for c in table.columns], table.slice_row_counts,
                   [c.invalid_count for c in table.columns],
                   [c.replaced.count(1) if c.replaced is not None else None for c in table.columns],
                   [_count_present(c) for c in table.columns], table.slice(0, rows))
    return _describe(facts, source, size)


def describe_file(opened: TavoFile, source: str, rows: int = 10, check: bool = False) -> str:
    """The text that ``info`` prints for an opened file: it is walked slice by
    slice (its values skipped, or with ``check`` all decoded), and only the
    slices holding the rows shown are decoded."""
    row_counts, invalid, replaced, coded = opened.summary(check)
    shown = opened.head(rows)
    facts = _Facts(opened.version, opened.metadata, opened.declarations,
                   [(c.name, c.value_type, c.properties) for c in shown.columns], row_counts, invalid, replaced,
                   coded, shown)
    return _describe(facts, source, opened.size)


def _describe(facts: _Facts, source: str, size: int) -> str:
    major, minor = facts.version
    out = [f"{source}: TAVO {major}.{minor}, {size:,} bytes"]
    num_rows = sum(facts.slice_row_counts)
    num_slices = len(facts.slice_row_counts)
    s = "" if num_slices == 1 else "s"
    line = f"rows: {num_rows:,} in {num_slices} slice{s}"
    if num_slices:
        line += f" ({_runs(facts.slice_row_counts)})"
    out.append(line)
    if facts.metadata:
        out.append("table metadata: " + ", ".join(f"{m.name}={_cell(m.value)}" for m in facts.metadata))
    out.append(f"columns: {len(facts.columns)}")
    if facts.columns:
        extra = [d.name for d in facts.declarations if d.name not in ("Name", "DataType")]
        with_replaced = any(r is not None for r in facts.replaced)
        with_codes = any(c is not None for c in facts.coded)
        header = ["#", "name", "type", "invalid"]
        if with_replaced:
            header.append("replaced")
        if with_codes:
            header.append("error codes")
        header += extra
        body = []
        for i, (name, value_type, properties) in enumerate(facts.columns):
            row = [str(i), _cell(name), value_type.name, f"{facts.invalid[i]:,}"]
            if with_replaced:
                replaced = facts.replaced[i]
                row.append(f"{replaced:,}" if replaced is not None else "-")
            if with_codes:
                coded = facts.coded[i]
                row.append(f"{coded:,}" if coded is not None else "-")
            row += [_cell(properties.get(name)) if properties.get(name) is not None else "-" for name in extra]
            body.append(row)
        out += _format_table(header, body)
        shown = facts.shown.head(facts.shown.num_rows) if facts.shown is not None else []
        if shown:
            out.append(f"first {len(shown)} row{'' if len(shown) == 1 else 's'}:")
            out += _format_table([_cell(name, 24) for name, _, _ in facts.columns],
                                 [[_cell(v, 24) for v in row] for row in shown])
    return "\n".join(out) + "\n"


def _count_present(col: Column) -> int | None:
    codes = col.error_codes
    if codes is None:
        return None
    return sum(1 for c in codes if c is not None)


def _run_info(args: argparse.Namespace) -> int:
    status = 0
    for path in args.files:
        try:
            if path == STDIO:
                data = sys.stdin.buffer.read()
                text = describe(read_tavo(data), "<stdin>", len(data), args.rows)
            else:
                # Mapped, not read: the native reader walks the file in place,
                # slice by slice.
                with open_tavo(path) as opened:
                    text = describe_file(opened, path, args.rows, args.check)
        except OSError as e:
            _error(args.prog, f"{path}: cannot read: {e.strerror or e}")
            status = EXIT_FAILURE
            continue
        except ValueError as e:
            _error(args.prog, f"{path}: {e}")
            status = EXIT_FAILURE
            continue
        sys.stdout.write(text)
        sys.stdout.flush()
    return status


# --------------------------------------------------------------------------
# from-arrow

_PARQUET_ENDINGS = (".parquet", ".pq")
_IPC_FILE_MAGIC = b"ARROW1"


def _arrow_reader(path: str) -> Any:
    """A pyarrow RecordBatchReader over the file: native readers only, so
    that no Python code runs while the batches are written (Ctrl-C then
    stops the write itself)."""
    import pyarrow as pa
    import pyarrow.dataset as ds

    if path.lower().endswith(_PARQUET_ENDINGS):
        return ds.dataset(path, format="parquet").scanner().to_reader()
    with open(path, "rb") as f:
        magic = f.read(len(_IPC_FILE_MAGIC))
    if magic == _IPC_FILE_MAGIC:
        return ds.dataset(path, format="ipc").scanner().to_reader()
    return pa.ipc.open_stream(pa.memory_map(path))


def _run_from_arrow(args: argparse.Namespace) -> int:
    try:
        importlib.import_module("pyarrow")
    except ImportError:
        _error(args.prog, "from-arrow reads its input through pyarrow, which is not installed "
                          "(pip install pyarrow)")
        return EXIT_FAILURE
    from pytavo.writer import write_tavo

    try:
        reader = _arrow_reader(args.input)
    except OSError as e:
        _error(args.prog, f"{args.input}: cannot read: {e.strerror or e}")
        return EXIT_FAILURE
    except ValueError as e:  # pyarrow's ArrowInvalid: not an Arrow or Parquet file
        _error(args.prog, f"{args.input}: {e}")
        return EXIT_FAILURE
    try:
        write_tavo(reader, args.output, chunk_size=args.chunk_size)
    except OSError as e:
        _error(args.prog, f"{e.filename or args.output}: cannot write: {e.strerror or e}")
        return EXIT_FAILURE
    except (TypeError, ValueError) as e:
        _error(args.prog, f"{args.input}: {e}")
        return EXIT_FAILURE
    finally:
        reader.close()
    return EXIT_OK


# --------------------------------------------------------------------------
# entry point


class _UsageError(Exception):
    pass


def _error(prog: str, message: str) -> None:
    print(f"{prog}: error: {message}", file=sys.stderr)


def _count(text: str, low: int = 0, high: int = MAX_COUNT) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {value}")
    if value < low:
        raise argparse.ArgumentTypeError(f"must be at least {low}")
    if value > high:
        raise argparse.ArgumentTypeError(f"must be at most {high}")
    return value


def _positive(text: str) -> int:
    return _count(text, low=1)


def _sample_rows(text: str) -> int | str:
    if text == ALL_ROWS:
        return ALL_ROWS
    try:
        return _count(text)
    except argparse.ArgumentTypeError as e:
        raise argparse.ArgumentTypeError(f"{e} (give a count of rows, or 'all')") from None


def _thread_count(text: str) -> int:
    return _count(text, low=1, high=MAX_THREADS)


EXIT_STATUS_HELP = ("exit status: 0 on success, 1 if a conversion failed, 2 for a usage error, 130 when "
                    "interrupted (SIGINT, Ctrl-C), 143 when stopped by SIGTERM; interrupted or stopped, it "
                    "removes its temporary files first.")


def build_parser(prog: str = PROG) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=prog, description="Convert CSV files to TAVO files and inspect them.",
                                     epilog=EXIT_STATUS_HELP)
    try:
        from pytavo import __version__ as version
    except ImportError:  # pragma: no cover - the package is always importable when installed
        version = "unknown"
    parser.add_argument("--version", action="version", version=f"pytavo {version}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    convert = commands.add_parser(
        "convert", help="convert CSV files to TAVO files",
        description="Convert each CSV input to a TAVO file, streaming it on several threads. By default "
                    "IN.csv is written to IN.tavo beside it; IN.csv.gz, .bz2 and .xz are decompressed as they "
                    "are read; '-' reads standard input and writes standard output. Outputs are written to a "
                    "temporary file and renamed into place. Write a file with -o OUT.tavo rather than by "
                    "redirecting standard output; when standard output is a regular file all the same, a "
                    "failure cuts it back to where the conversion began. An empty input gives a table with no "
                    "columns, and a note saying so on standard error.",
        epilog=EXIT_STATUS_HELP)
    convert.add_argument("inputs", nargs="+", metavar="IN", help="CSV file, or '-' for standard input")
    where = convert.add_mutually_exclusive_group()
    where.add_argument("-o", "--output", metavar="OUT", help="output file for a single input ('-': standard output)")
    where.add_argument("--out-dir", metavar="DIR", help="directory for the outputs (created when missing)")
    convert.add_argument("--chunk-size", type=_positive, metavar="N", help="rows per table slice (default 10000)")
    convert.add_argument("--sample-rows", type=_sample_rows, metavar="N",
                         help="rows used to infer the column types (default 1000); 'all': every row (a "
                              "regular file is then read twice, any other input first copied into a "
                              "temporary file beside the output)")
    convert.add_argument("--threads", type=_thread_count, metavar="N",
                         help="worker threads per file (default: the CPUs this process may use, shared "
                              "between the files converted at once)")
    convert.add_argument("--sniff", action="store_true",
                         help="detect the separator, quote character, header, lines to skip and encoding from "
                              "the head of each input, and say them on standard error")
    convert.add_argument("-j", "--jobs", type=_count, default=1, metavar="JOBS",
                         help="convert this many files at once in worker processes (0: one per CPU; default 1)")
    convert.add_argument("--no-progress", action="store_true",
                         help="no progress bar (it is shown on standard error only when that is a terminal)")
    convert.add_argument("-s", "--summary", action="store_true",
                         help="print one line per file on standard error: bytes in, bytes out, conversion time")
    convert.add_argument("-q", "--quiet", action="store_true",
                         help="no warning lines for the columns that stored cells as invalid (by default one "
                              "line per such column on standard error, prefixed by the input's name when "
                              "several are converted)")
    dialect = convert.add_argument_group(
        "dialect", "How the CSV text is read (the options of pytavo.convert; default: comma-separated, "
                   "double-quoted UTF-8 with a header row). A bad value is a usage error.")
    dialect.add_argument("--separator", metavar="SEP",
                         help="the field separator, one ASCII character ('tab' or '\\t' for a tab; default ',')")
    dialect.add_argument("--quote", metavar="Q",
                         help="the quote character (default '\"'); an empty value ('') for no quoting")
    dialect.add_argument("--no-header", action="store_true",
                         help="the first record is data; the columns are column_1, column_2, ...")
    dialect.add_argument("--column-names", metavar="NAMES",
                         help="the column names, as one CSV record: a,b,c (a name with a comma in double "
                              "quotes: 'id,\"last, first\"'); as many as the table has columns")
    dialect.add_argument("--skip-rows", type=_count, metavar="N",
                         help="lines to skip at the start, before the header (default 0)")
    dialect.add_argument("--comment", metavar="PREFIX",
                         help="skip the lines that begin with PREFIX where a record would begin")
    dialect.add_argument("--encoding", choices=("utf8", "utf8-lossy", "latin-1", "cp1252", "utf-16"),
                         help="the text's encoding (default utf8)")
    values = convert.add_argument_group(
        "values", "How the cells are converted (the options of pytavo.convert of the same names).")
    values.add_argument("--null", action="append", metavar="TOKEN",
                        help="a text that stands for a missing value: a cell that is TOKEN is taken as an "
                             "empty cell (repeatable)")
    values.add_argument("--type", action="append", metavar="NAME=TYPE",
                        help="the type of the columns named NAME, not inferred: Bool, Int, Long, Float, Double "
                             "or String (repeatable)")
    values.add_argument("--strict", action="store_true",
                        help="fail on the first cell that does not fit its column's type, rather than store it "
                             "as invalid")
    values.add_argument("--columns", action="append", metavar="NAMES",
                        help="keep only the columns of these names, in the input's order (the others are read "
                             "and checked but not converted): one CSV record, a,b,c (a name with a comma in "
                             "double quotes: 'id,\"last, first\"'); repeatable, the names adding up")
    convert.set_defaults(run=_run_convert)

    info = commands.add_parser("info", help="describe TAVO files",
                               description="Print the schema, row and slice counts, invalid cells per column "
                                           "and the first rows of each TAVO file. A file is read slice by "
                                           "slice, in bounded memory, and its values are decoded only for the "
                                           "rows shown (the others are checked only as far as finding the "
                                           "slices needs); --check decodes and so validates every byte. "
                                           "Standard input is always read and validated whole.",
                               epilog="exit status: 0 on success, 1 if a file could not be read or is not a "
                                      "valid TAVO file, 2 for a usage error.")
    info.add_argument("files", nargs="+", metavar="FILE", help="TAVO file, or '-' for standard input")
    info.add_argument("-n", "--rows", type=_count, default=10, metavar="N", help="rows to show (default 10)")
    info.add_argument("--check", action="store_true", help="decode every slice, validating every byte")
    info.set_defaults(run=_run_info)

    from_arrow = commands.add_parser(
        "from-arrow", help="write an Arrow IPC or Parquet file as a TAVO file",
        description="Write the table of an Arrow IPC file (file or stream format) or of a Parquet file "
                    "(.parquet, .pq) as a TAVO file, batch by batch, through pytavo.write_tavo; needs pyarrow. "
                    "The output is written to a temporary file and renamed into place.",
        epilog="exit status: 0 on success, 1 if the input could not be read or written as TAVO (a column "
               "type TAVO cannot store, say), 2 for a usage error, 130 when interrupted (SIGINT, Ctrl-C), "
               "143 when stopped by SIGTERM.")
    from_arrow.add_argument("input", metavar="IN", help="Arrow IPC (.arrow, .feather, .arrows) or Parquet file")
    from_arrow.add_argument("output", metavar="OUT", help="TAVO file to write")
    from_arrow.add_argument("--chunk-size", type=_positive, default=10000, metavar="N",
                            help="rows per table slice (default 10000)")
    from_arrow.set_defaults(run=_run_from_arrow)
    return parser


def _raise_terminated(signum: int, frame: object) -> None:
    # Once: a second SIGTERM must not cut the clean-up short (it is brief, and
    # stops worker processes that do not exit with SIGKILL).
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise _Terminated


@contextmanager
def _sigterm_raises() -> Iterator[None]:
    """SIGTERM raises ``_Terminated`` in the block (unless it was ignored
    when the program started, as ``nohup`` and the like arrange)."""
    previous = signal.getsignal(signal.SIGTERM)
    installed = False
    if previous != signal.SIG_IGN:
        try:
            signal.signal(signal.SIGTERM, _raise_terminated)
            installed = True
        except ValueError:  # not the main thread: signals are not ours to handle
            pass
    try:
        yield
    finally:
        if installed:
            signal.signal(signal.SIGTERM, previous if previous is not None else signal.SIG_DFL)


def main(argv: Sequence[str] | None = None, prog: str = PROG) -> int:
    """Runs the command line on ``argv`` (default ``sys.argv[1:]``) and
    returns the exit status; ``prog`` names the program in messages."""
    with _sigterm_raises():
        try:
            parser = build_parser(prog)
            args = parser.parse_args(argv)
            args.prog = prog
            run: Callable[[argparse.Namespace], int] = args.run
            try:
                return run(args)
            except _UsageError as e:
                parser.exit(EXIT_USAGE, f"{prog}: error: {e}\n")
            except BrokenPipeError:
                # The reader of our output went away (e.g. `| head`); stay quiet.
                _silence_stdout(sys.stdout)
                return EXIT_FAILURE
        except KeyboardInterrupt:
            return EXIT_SIGINT
        except _Terminated:
            return EXIT_SIGTERM
    return EXIT_OK  # pragma: no cover


def _silence_stdout(stream: Any) -> None:
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, stream.fileno())
    except (OSError, ValueError):
        pass
