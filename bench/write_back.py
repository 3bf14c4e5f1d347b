"""Write speed: ``pytavo.write_tavo`` from an Arrow table in memory, beside
pyarrow's and polars' own Arrow IPC writers of the same table.

    python bench/write_back.py [--size-mb 100] [--repeat 5] [--datasets numeric mixed ...] [--cpu N]
                               [--out-dir DIR] [--writers write_tavo pyarrow-ipc polars-ipc]

Each dataset (bench/datasets.py, cached under bench/data/) is converted once
with the default arguments (as bench/read_back.py does) and read back into a
pyarrow table. Every measurement is one write in a fresh process pinned to one
CPU (POLARS_MAX_THREADS=1, pyarrow on one thread): the process reads the table
into memory of its own (a polars DataFrame for polars), in batches of 10000
rows, untimed, then times one write of it to a new file in --out-dir (default bench/data/, so the file system the data
lives on; nothing is flushed to the disk, by any writer). The table gives the
median of --repeat processes as GB/s of each writer's own output (GB = 10^9
bytes), with the output sizes:

  write_tavo    pytavo.write_tavo(table, path, durable=False), slices of 10000 rows
  pyarrow-ipc   pyarrow.ipc.new_file(pyarrow.OSFile(path), schema).write_table(table), uncompressed
  polars-ipc    polars.DataFrame.write_ipc(path, compression="uncompressed")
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

WRITERS = ["write_tavo", "pyarrow-ipc", "polars-ipc"]


def worker(writer: str, source: str, out: str) -> None:
    """One timed write, printed as seconds and bytes written."""
    import pyarrow as pa

    pa.set_cpu_count(1)
    pa.set_io_thread_count(1)
    import polars as pl

    import pytavo

    # The table in the process's own memory, in the batches it was read in,
    # as a table a program made would be: not in the pages of the mapped
    # file, whose first touch would then be timed as part of the write.
    mapped = pa.table(pytavo.open_tavo(source))
    held = pa.BufferOutputStream()
    with pa.ipc.new_stream(held, mapped.schema) as copy:
        copy.write_table(mapped)
    table = pa.ipc.open_stream(held.getvalue()).read_all()
    del mapped
    frame = pl.from_arrow(table) if writer == "polars-ipc" else None
    if os.path.exists(out):
        os.unlink(out)
    start = time.perf_counter()
    if writer == "write_tavo":
        pytavo.write_tavo(table, out, durable=False)
    elif writer == "pyarrow-ipc":
        with pa.OSFile(out, "wb") as sink, pa.ipc.new_file(sink, table.schema) as ipc:
            ipc.write_table(table)
    elif writer == "polars-ipc":
        frame.write_ipc(out, compression="uncompressed")
    else:
        raise SystemExit(f"unknown writer {writer}")
    seconds = time.perf_counter() - start
    size = os.path.getsize(out)
    os.unlink(out)
    print(seconds, size)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mb", type=float, default=100)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--datasets", nargs="+", default=["numeric", "mixed", "text", "wide"])
    parser.add_argument("--cpu", type=int, default=None, help="CPU to pin to (default: the last allowed)")
    parser.add_argument("--out-dir", type=Path, default=HERE / "data", help="where the files are written")
    parser.add_argument("--writers", nargs="+", choices=WRITERS, default=WRITERS)
    parser.add_argument("--worker", nargs=3, metavar=("WRITER", "SOURCE", "OUT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(*args.worker)
        return

    sys.path.insert(0, str(HERE))
    from read_back import prepare

    cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
    args.out_dir.mkdir(parents=True, exist_ok=True)
    out = args.out_dir / f"write_back_{os.getpid()}.out"
    env = dict(os.environ, POLARS_MAX_THREADS="1", OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    print(f"write speed, GB/s of output, median of {args.repeat} fresh processes on CPU {cpu}, "
          f"writing to {args.out_dir}; load average {os.getloadavg()[0]:.1f}")
    print(f"{'dataset':<9} " + " ".join(f"{w:>12} {'MB':>7}" for w in args.writers))
    for name in args.datasets:
        source, _ = prepare(name, args.size_mb)
        cells = []
        for writer in args.writers:
            times, size = [], 0
            for _ in range(args.repeat):
                result = subprocess.run(
                    ["taskset", "-c", str(cpu), sys.executable, __file__, "--worker", writer, str(source), str(out)],
                    env=env, check=True, capture_output=True, text=True).stdout.split()
                times.append(float(result[-2]))
                size = int(result[-1])
            cells.append(f"{size / 1e9 / statistics.median(times):12.2f} {size / 1e6:7.1f}")
        print(f"{name:<9} " + " ".join(cells), flush=True)


if __name__ == "__main__":
    main()
