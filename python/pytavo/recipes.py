"""Converting many CSV files at once, on the cores of one machine or on a cluster.

``convert_paths`` spreads the files over a pool of worker processes;
``convert_paths_on`` over the workers of a ``dask.distributed`` client. Each
task is one ``convert_file(source, target)`` call on a path, so only paths and
the small summaries travel between processes (or machines), never the contents
of a file, and a task holds a few chunks of its file in memory, not the whole
file. Dask is not a dependency of pytavo: it is needed only where
``convert_paths_on`` is used (``pip install ".[dask]"`` from a checkout).

``IN.csv`` becomes ``IN.tavo`` beside it, or in ``out_dir`` (created when
missing); a name that does not end in ``.csv`` gets ``.tavo`` added.
"""

from __future__ import annotations

import multiprocessing
import os
from collections.abc import Iterable
from concurrent.futures import ProcessPoolExecutor
from typing import Any

from pytavo.file_converter import ConversionSummary, convert_file

__all__ = ["convert_paths", "convert_paths_on", "output_path"]

StrPath = str | os.PathLike[str]


def output_path(source: StrPath, out_dir: StrPath | None = None) -> str:
    """Where the conversion of ``source`` goes: ``IN.csv`` -> ``IN.tavo``,
    beside it or in ``out_dir``."""
    directory, base = os.path.split(os.fspath(source))
    stem, ext = os.path.splitext(base)
    base = (stem if ext.lower() == ".csv" else base) + ".tavo"
    return os.path.join(directory if out_dir is None else os.fspath(out_dir), base)


def convert_paths(
    paths: Iterable[StrPath],
    out_dir: StrPath | None = None,
    *,
    workers: int | None = None,
    threads: int | None = None,
    chunk_size: int = 10000,
    sample_rows: int = 1000,
) -> list[tuple[str, ConversionSummary]]:
    """Convert every CSV file in ``paths`` in a pool of ``workers`` processes
    (default: one per CPU, at most one per file).

    Each conversion runs ``threads`` worker threads (default: the CPUs shared
    out among the processes, at least one each). Returns ``(target,
    summary)`` for each path, in the order given. The first conversion that
    fails raises its exception once the conversions already running have
    ended; the files converted by then stay, the others are not started.
    """
    jobs = _jobs(paths, out_dir)
    if not jobs:
        return []
    cpus = os.process_cpu_count() or 1
    if workers is None:
        workers = min(len(jobs), cpus)
    if threads is None:
        threads = max(1, cpus // workers)
    # Workers come from a fork server, not from fork() of this process,
    # which may have threads of its own (a child forked from a process with
    # threads can deadlock on a lock one of them held).
    methods = multiprocessing.get_all_start_methods()
    context = multiprocessing.get_context("forkserver" if "forkserver" in methods else None)
    with ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
        futures = [pool.submit(_convert_one, source, target, threads, chunk_size, sample_rows)
                   for source, target in jobs]
        try:
            return [(target, future.result()) for (_, target), future in zip(jobs, futures, strict=True)]
        except BaseException:
            for future in futures:
                future.cancel()
            raise


def convert_paths_on(
    client: Any,
    paths: Iterable[StrPath],
    out_dir: StrPath | None = None,
    *,
    threads: int | None = None,
    chunk_size: int = 10000,
    sample_rows: int = 1000,
) -> list[tuple[str, ConversionSummary]]:
    """Convert every CSV file in ``paths`` on the workers of the
    ``dask.distributed`` ``client``, one task per file.

    The paths (and ``out_dir``) must name the same files on every worker:
    storage all of them reach, with pytavo installed on each. Each conversion
    runs ``threads`` worker threads (default: the CPUs of the worker process
    shared out among the tasks it runs at once). Returns ``(target, summary)``
    for each path, in the order given; the first failure raises its exception.
    """
    jobs = _jobs(paths, out_dir)
    if not jobs:
        return []
    sources = [source for source, _ in jobs]
    targets = [target for _, target in jobs]
    count = len(jobs)
    # pure=False: converting a file is an action on the file system, to run
    # again each time it is asked for.
    futures = client.map(_convert_on_worker, sources, targets, [threads] * count,
                         [chunk_size] * count, [sample_rows] * count, pure=False)
    return list(zip(targets, client.gather(futures), strict=True))


def _jobs(paths: Iterable[StrPath], out_dir: StrPath | None) -> list[tuple[str, str]]:
    jobs: list[tuple[str, str]] = []
    claimed: dict[str, str] = {}
    for path in paths:
        source = os.fspath(path)
        target = output_path(source, out_dir)
        key = os.path.normcase(os.path.abspath(target))
        if key in claimed:
            raise ValueError(f"{claimed[key]} and {source} would both be converted to {target}")
        claimed[key] = source
        jobs.append((source, target))
    return jobs


def _convert_one(source: str, target: str, threads: int | None, chunk_size: int,
                 sample_rows: int) -> ConversionSummary:
    directory = os.path.dirname(target)
    if directory:
        os.makedirs(directory, exist_ok=True)
    return convert_file(source, target, chunk_size=chunk_size, sample_rows=sample_rows, threads=threads)


def _convert_on_worker(source: str, target: str, threads: int | None, chunk_size: int,
                       sample_rows: int) -> ConversionSummary:
    if threads is None:
        from distributed import get_worker

        # A worker runs up to `nthreads` tasks at once: each gets its share of the CPUs.
        threads = max(1, (os.process_cpu_count() or 1) // max(1, get_worker().state.nthreads))
    return _convert_one(source, target, threads, chunk_size, sample_rows)
