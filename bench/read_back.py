"""Read-back speed: TAVO files into Arrow consumers, beside Arrow IPC files of
the same tables, and the previous pure-Python reader as the baseline.

    python bench/read_back.py [--size-mb 100] [--repeat 5] [--datasets numeric mixed ...] [--cpu N]
                              [--baseline-rev REV] [--no-baseline] [--readers tavo->pyarrow ...]

Each dataset (bench/datasets.py, cached under bench/data/) is converted once
with the default arguments and written as a TAVO file, and the table read back
from it is written as an uncompressed Arrow IPC file. Every measurement is one
read in a fresh process, the files in the page cache; the table gives the
median of --repeat processes as MB/s of TAVO file (MB = 10^6 bytes; the same
table's IPC file is larger, and its readers are rated by the TAVO file's size
too, so every column of a row compares the same table). Readers marked "t1"
(and the older ones below) run pinned to one CPU (POLARS_MAX_THREADS=1, pyarrow
and DuckDB on one thread); the others run on every CPU the process may use,
with pytavo's and polars' default threads. "1col" reads one column (the first
numeric one) of the dataset's columns; "sum" is a lazy query summing it.
The default readers are the threads and projection comparison:

  tavo-t1         pyarrow.RecordBatchReader.from_stream(pytavo.open_tavo(path, threads=1)).read_all()
  tavo            the same with the default threads (the usable CPUs)
  tavo-1col-t1    pytavo.open_tavo(path, [column], threads=1) into pyarrow likewise
  tavo-1col       the same with the default threads
  ipc-t1          polars.read_ipc(path) (memory-mapped), polars on one thread
  ipc             polars.read_ipc(path) with polars' default threads
  ipc-1col        polars.read_ipc(path, columns=[column])
  scan-tavo-sum   pytavo.scan_tavo(path).select(polars.col(column).sum()).collect()
  scan-ipc-sum    polars.scan_ipc(path).select(polars.col(column).sum()).collect()

and, with --readers, the one-CPU readers of the earlier comparison:

  tavo->pyarrow   pyarrow.RecordBatchReader.from_stream(pytavo.open_tavo(path)).read_all()
                  (pyarrow.table(...) gives the same table, but first tries to import pandas)
  tavo->polars    polars.DataFrame(pytavo.open_tavo(path))
  tavo->duckdb    DuckDB CREATE TABLE ... AS FROM the opened file
  read_tavo       pytavo.read_tavo(bytes of the file, read from it) into a pyarrow table
  ipc->pyarrow    pyarrow.ipc.open_file(pyarrow.memory_map(path)).read_all()
  ipc->polars     polars.read_ipc(path) (memory-mapped)
  ipc->duckdb     DuckDB CREATE TABLE ... AS FROM the pyarrow table of the IPC file
  baseline        the pure-Python reader of --baseline-rev (git show REV:python/pytavo/reader.py,
                  copied into bench/data/ at run time): read_tavo(bytes).to_arrow(); by default
                  the last revision that had it (the parent of the commit that replaced it)
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

COMPARED = ["tavo-t1", "tavo", "tavo-1col-t1", "tavo-1col", "ipc-t1", "ipc", "ipc-1col", "scan-tavo-sum",
            "scan-ipc-sum"]
EARLIER = ["tavo->pyarrow", "tavo->polars", "tavo->duckdb", "read_tavo", "ipc->pyarrow", "ipc->polars",
           "ipc->duckdb", "baseline"]
READERS = COMPARED + EARLIER
#: Readers that run on every usable CPU; the others are pinned to one.
ALL_CPUS = {"tavo", "tavo-1col", "ipc", "ipc-1col", "scan-tavo-sum", "scan-ipc-sum"}


def one_column(tavo: str) -> str:
    """The first numeric column of the file (or its first column)."""
    import pytavo

    schema = pytavo.open_tavo(tavo).schema
    numeric = {"Int", "Long", "Float", "Double"}
    return next((name for name, vt in schema if vt.name in numeric), schema[0][0])


def worker(reader: str, tavo: str, ipc: str, baseline: str) -> None:
    """One timed read, printed as seconds."""
    import pyarrow as pa

    if reader not in ALL_CPUS:
        pa.set_cpu_count(1)
        pa.set_io_thread_count(1)
    import duckdb
    import polars as pl

    import pytavo

    column = one_column(tavo)
    con = duckdb.connect()
    con.execute("SET threads = 1")
    if reader == "baseline":
        import types

        module = types.ModuleType("baseline_reader")
        module.__file__ = str(baseline)
        sys.modules["baseline_reader"] = module  # its dataclasses look their module up
        exec(compile(Path(baseline).read_text(), str(baseline), "exec"), module.__dict__)
    start = time.perf_counter()
    if reader in ("tavo-t1", "tavo", "tavo-1col-t1", "tavo-1col"):
        threads = 1 if reader.endswith("t1") else None
        columns = [column] if "1col" in reader else None
        result = pa.RecordBatchReader.from_stream(pytavo.open_tavo(tavo, columns, threads=threads)).read_all()
    elif reader in ("ipc-t1", "ipc"):
        result = pl.read_ipc(ipc)
    elif reader == "ipc-1col":
        result = pl.read_ipc(ipc, columns=[column])
    elif reader == "scan-tavo-sum":
        result = pytavo.scan_tavo(tavo).select(pl.col(column).sum()).collect()
    elif reader == "scan-ipc-sum":
        result = pl.scan_ipc(ipc).select(pl.col(column).sum()).collect()
    elif reader == "tavo->pyarrow":
        result = pa.RecordBatchReader.from_stream(pytavo.open_tavo(tavo)).read_all()
    elif reader == "tavo->polars":
        result = pl.DataFrame(pytavo.open_tavo(tavo))
    elif reader == "tavo->duckdb":
        f = pytavo.open_tavo(tavo)  # noqa: F841 - found by DuckDB's scan of local names
        result = con.execute("CREATE TABLE t AS FROM f")
    elif reader == "read_tavo":
        with open(tavo, "rb") as fh:
            result = pa.RecordBatchReader.from_stream(pytavo.read_tavo(fh.read())).read_all()
    elif reader == "ipc->pyarrow":
        result = pa.ipc.open_file(pa.memory_map(ipc)).read_all()
    elif reader == "ipc->polars":
        result = pl.read_ipc(ipc)
    elif reader == "ipc->duckdb":
        a = pa.ipc.open_file(pa.memory_map(ipc)).read_all()  # noqa: F841
        result = con.execute("CREATE TABLE t AS FROM a")
    elif reader == "baseline":
        with open(tavo, "rb") as fh:
            result = module.read_tavo(fh.read()).to_arrow()
    else:
        raise SystemExit(f"unknown reader {reader}")
    seconds = time.perf_counter() - start
    del result
    print(seconds)


def prepare(name: str, size_mb: float) -> tuple[Path, Path]:
    sys.path.insert(0, str(HERE))
    import pyarrow as pa

    import datasets
    import pytavo

    csv_path, _ = datasets.generate(name, size_mb)
    tavo = csv_path.with_suffix(".tavo")
    ipc = csv_path.with_suffix(".arrow")
    if not tavo.exists() or tavo.stat().st_mtime < csv_path.stat().st_mtime:
        tavo.write_bytes(pytavo.csv_to_tavo(csv_path.read_bytes()))
    if not ipc.exists() or ipc.stat().st_mtime < tavo.stat().st_mtime:
        table = pa.table(pytavo.open_tavo(tavo))
        with pa.OSFile(str(ipc), "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
            writer.write_table(table)
    return tavo, ipc


def last_pure_python_rev() -> str:
    """The parent of the last commit that added or removed the pure-Python reader's parser."""
    changed = subprocess.run(["git", "-C", str(ROOT), "log", "-n", "1", "--format=%H", "-S", "_Parser", "--",
                              "python/pytavo/reader.py"], check=True, capture_output=True, text=True).stdout.strip()
    if not changed:
        raise SystemExit("no revision of python/pytavo/reader.py has the pure-Python reader: give --baseline-rev")
    return f"{changed}^"


def baseline_reader(rev: str) -> Path:
    out = HERE / "data" / f"baseline_reader_{rev.replace('/', '_')}.py"
    out.parent.mkdir(exist_ok=True)
    text = subprocess.run(["git", "-C", str(ROOT), "show", f"{rev}:python/pytavo/reader.py"], check=True,
                          capture_output=True, text=True).stdout
    if "_Parser" not in text:
        raise SystemExit(f"{rev}:python/pytavo/reader.py is not the pure-Python reader")
    out.write_text(text)
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mb", type=float, default=100)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--datasets", nargs="+", default=["numeric", "mixed", "text", "wide", "misfit"])
    parser.add_argument("--cpu", type=int, default=None, help="CPU to pin to (default: the last allowed)")
    parser.add_argument("--baseline-rev", default=None,
                        help="revision whose pure-Python reader is the baseline (default: the last one that had it)")
    parser.add_argument("--no-baseline", action="store_true")
    parser.add_argument("--readers", nargs="+", choices=READERS, default=COMPARED,
                        help="these readers (default: the threads and projection comparison)")
    parser.add_argument("--worker", nargs=4, metavar=("READER", "TAVO", "IPC", "BASELINE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(*args.worker)
        return

    cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
    readers = [r for r in args.readers if not (args.no_baseline and r == "baseline")]
    baseline = ""
    if "baseline" in readers:
        baseline = str(baseline_reader(args.baseline_rev or last_pure_python_rev()))
    pinned_env = dict(os.environ, POLARS_MAX_THREADS="1", OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    free_env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    print(f"read-back, MB/s of TAVO file, median of {args.repeat} fresh processes; one-CPU readers on CPU {cpu}, "
          f"the others on {len(os.sched_getaffinity(0))} CPUs; load average {os.getloadavg()[0]:.1f}")
    header = f"{'dataset':<9} {'TAVO MB':>8} {'IPC MB':>7} " + " ".join(f"{r:>13}" for r in readers)
    print(header)
    for name in args.datasets:
        tavo, ipc = prepare(name, args.size_mb)
        cells = []
        for reader in readers:
            times = []
            pin = [] if reader in ALL_CPUS else ["taskset", "-c", str(cpu)]
            for _ in range(args.repeat):
                out = subprocess.run(
                    [*pin, sys.executable, __file__, "--worker", reader, str(tavo), str(ipc), baseline],
                    env=free_env if reader in ALL_CPUS else pinned_env, check=True, capture_output=True,
                    text=True).stdout
                times.append(float(out.split()[-1]))
            cells.append(tavo.stat().st_size / 1e6 / statistics.median(times))
        print(f"{name:<9} {tavo.stat().st_size / 1e6:8.1f} {ipc.stat().st_size / 1e6:7.1f} "
              + " ".join(f"{c:13.0f}" for c in cells), flush=True)


if __name__ == "__main__":
    main()
