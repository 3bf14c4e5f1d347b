"""File-to-file throughput and memory of pytavo.convert_file against streaming peers.

    python bench/files.py [--size-mb 1000] [--datasets numeric mixed] [--repeat 3]
    python bench/files.py --huge-gb 16 [--huge-from numeric] [--keep]

Every run converts a CSV file on disk into a file on disk, in a fresh Python
process. Tools and their settings:

  convert_file  pytavo.convert_file(path, out, threads=N, durable=False) for N in 1, 2, 4, 8,
                all the CPUs this process may use (os.process_cpu_count()), and its
                default (threads=None: the count it chooses from the CPUs)
  csv_to_tavo   the in-memory conversion on one thread: read the whole file
                into bytes, csv_to_tavo(data), write the result (the reference
                every convert_file output is compared with, byte for byte)
  polars        pl.scan_csv(path).sink_ipc(out) (an Arrow IPC file, uncompressed)
  duckdb        SELECT * FROM read_csv(path), its Arrow record batch reader
                (to_arrow_reader) written batch by batch by pyarrow's IPC file
                writer; DuckDB's own COPY ... (FORMAT arrow) needs an extension
                that a plain install does not have
  pyarrow       pyarrow.csv.open_csv(path), batch by batch into
                pyarrow.ipc.new_file

Each peer runs once with one thread (polars: POLARS_MAX_THREADS=1 in the
child's environment; DuckDB: SET threads=1; pyarrow: use_threads=False,
pa.set_cpu_count(1), pa.set_io_thread_count(1)) and once at its default
thread count. Nothing is pinned to a CPU.

The child process imports its tool first, then times the conversion alone
(time.perf_counter, from opening the input until the output is closed; no
fsync) and reports its peak resident memory (ru_maxrss of the whole process,
which includes the interpreter and the imported tool: the resident size just
before the conversion is shown beside it) and the CPU time it used. The input
is read once before the runs so every tool reads it from the page cache. The
runs go round robin (run r of every tool before run r + 1 of any); each output
is checked (convert_file: byte for byte against csv_to_tavo's; the others: the
row count of the Arrow file) and then deleted. MB = 10^6 bytes; throughput is
MB of CSV input per second of wall time, median of the runs.

--durable adds two runs of convert_file at its default threads: durable=True
(fsync of the file before it takes the target's name, and of the directory
after), and durable=False followed by the same flushes, timed apart: the
disk's own flush time for that output, to set the cost of durable=True against.

--sample-all adds a run of convert_file at all CPUs with sample_rows=None (the
types inferred from every row: the file is read twice, the first time only to
infer, on every thread), and prints its time against the default sample's at
all CPUs, measured in the same run, as a ratio. Its output is not compared with
csv_to_tavo's (whose sample is the default one, so its types may differ).

--no-output adds runs of the conversion with nothing written
(pytavo.inspect(path, threads=N): the whole conversion, its output counted and
dropped) at one thread, 8 threads and all CPUs, and prints their ratios: the
pipeline's own scaling, without the copy of the output into the page cache.

--huge-gb N builds one file of at least N GB (10^9 bytes) by repeating the data
rows of the --size-mb dataset of --huge-from after its header (cheap: a copy
in the kernel, not a new generation), checks first that the disk has room for
it and its output, and measures convert_file at all CPUs on it and on the
dataset it was made from, sampling the resident memory as it goes (through the
progress callback), so the peak can be set against the size. What it made is
deleted at the end unless --keep.

Outputs go to a temporary directory under bench/data/ (--tmp-dir to choose
another; it should be a disk, not a memory file system). Results are printed
and written as markdown to bench/results/.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import json
import math
import os
import platform
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from importlib import metadata as _metadata
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

TOOLS = ["convert_file", "csv_to_tavo", "polars", "duckdb", "pyarrow"]
PEERS = ["polars", "duckdb", "pyarrow"]
DEFAULT_SIZE_MB = 1000.0
DEFAULT_THREADS = [1, 2, 4, 8]
THREAD_ENV = ("POLARS_MAX_THREADS", "ARROW_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS")
PAGE = os.sysconf("SC_PAGE_SIZE")
GB = 10**9
MB = 10**6
# Kept free on the disk beyond what a huge run writes.
DISK_RESERVE = 2 * GB


def all_cpus() -> int:
    return os.process_cpu_count() or 1


# =================================================================== child side

def _rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def _cpu_seconds() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def _arrow_rows(path: str) -> int:
    import pyarrow as pa

    with pa.memory_map(path) as source:
        reader = pa.ipc.open_file(source)
        return sum(reader.get_batch(i).num_rows for i in range(reader.num_record_batches))


flush_times: list[float] = []


def _make_runner(tool: str, threads: str, newlines: bool, fallback: bool, samples: list | None):
    """Returns (run(path, out) -> rows written if the tool says, thread count the tool reports, note)."""
    one = threads == "1"
    if tool == "convert_file" and threads.startswith("nowrite-"):
        import pytavo

        count = threads.removeprefix("nowrite-")
        n = all_cpus() if count == "all" else int(count)

        def run(path, out):
            return pytavo.inspect(path, threads=n).rows

        return run, n, "nothing written (pytavo.inspect)"
    if tool == "convert_file":
        import pytavo
        from pytavo.file_converter import _default_threads

        durable = threads == "durable"
        flush = threads == "flush"
        n = (all_cpus() if threads in ("all", "sampleall")
             else _default_threads() if threads in ("default", "durable", "flush") else int(threads))
        sample_rows = None if threads == "sampleall" else 1000
        progress = None
        if samples is not None:
            t0 = time.perf_counter()

            def progress(done, total):
                samples.append((time.perf_counter() - t0, done, _rss_bytes()))

        def run(path, out):
            # No fsync, like every peer here (convert_file's default waits for the disk),
            # unless durability is what is measured.
            rows = pytavo.convert_file(path, out, threads=None if threads in ("default", "durable", "flush") else n,
                                       progress=progress, durable=durable, sample_rows=sample_rows).rows
            if flush:
                # The flushes durable=True makes, after the conversion: the disk's own time.
                t0 = time.perf_counter()
                fd = os.open(out, os.O_RDONLY)
                try:
                    os.fsync(fd)
                finally:
                    os.close(fd)
                dfd = os.open(os.path.dirname(out) or ".", os.O_RDONLY | os.O_DIRECTORY)
                try:
                    os.fsync(dfd)
                finally:
                    os.close(dfd)
                flush_times.append(time.perf_counter() - t0)
            return rows

        note = {"durable": "durable=True", "flush": "durable=False, then the same flushes (timed in the wall)",
                "sampleall": "sample_rows=None (read twice)"}
        return run, n, note.get(threads, "")
    if tool == "csv_to_tavo":
        import pytavo

        def run(path, out):
            with open(path, "rb") as f:
                data = f.read()
            result = pytavo.csv_to_tavo(data)
            del data
            with open(out, "wb") as f:
                f.write(result)
            return None

        return run, 1, "whole file in memory"
    if tool == "polars":
        import polars as pl

        from run import POLARS_FALLBACK, polars_fallback_note

        kwargs = POLARS_FALLBACK if fallback else {}
        note = polars_fallback_note() if fallback else ""

        def run(path, out):
            pl.scan_csv(path, **kwargs).sink_ipc(out)

        return run, pl.thread_pool_size(), note
    if tool == "duckdb":
        import duckdb
        import pyarrow as pa

        con = duckdb.connect()
        if one:
            con.execute("SET threads = 1")
            pa.set_cpu_count(1)
            pa.set_io_thread_count(1)
        count = con.execute("SELECT current_setting('threads')").fetchall()[0][0]

        def run(path, out):
            quoted = "'" + path.replace("'", "''") + "'"
            reader = con.sql(f"SELECT * FROM read_csv({quoted})").to_arrow_reader()
            with pa.OSFile(out, "wb") as sink, pa.ipc.new_file(sink, reader.schema) as writer:
                for batch in reader:
                    writer.write_batch(batch)

        return run, int(count), ""
    if tool == "pyarrow":
        import pyarrow as pa
        import pyarrow.csv as pacsv

        if one:
            pa.set_cpu_count(1)
            pa.set_io_thread_count(1)
        read_opts = pacsv.ReadOptions(use_threads=not one)
        parse_opts = pacsv.ParseOptions(newlines_in_values=newlines)

        def run(path, out):
            reader = pacsv.open_csv(path, read_options=read_opts, parse_options=parse_opts)
            with pa.OSFile(out, "wb") as sink, pa.ipc.new_file(sink, reader.schema) as writer:
                for batch in reader:
                    writer.write_batch(batch)

        return run, 1 if one else pa.cpu_count(), ""
    raise ValueError(tool)


def child_main(args: argparse.Namespace) -> int:
    result: dict = {"tool": args.tool, "threads": args.child_threads}
    samples: list | None = [] if args.sample_rss else None
    try:
        run, count, note = _make_runner(args.tool, args.child_threads, args.newlines, False, samples)
    except ImportError as e:
        result["skipped"] = f"not installed ({e.name or e})"
        print(json.dumps(result))
        return 0

    def timed(fn):
        rss_before = _rss_bytes()
        cpu0 = _cpu_seconds()
        t0 = time.perf_counter()
        rows = fn(args.path, args.child_out)
        wall = time.perf_counter() - t0
        return wall, _cpu_seconds() - cpu0, rss_before, rows

    try:
        wall, cpu, before, rows = timed(run)
    except Exception as e:  # noqa: BLE001 - a tool's failure is a result
        first = f"{type(e).__name__}: {str(e).splitlines()[0][:160] if str(e) else ''}"
        if args.tool != "polars":
            result["error"] = first
            print(json.dumps(result))
            return 0
        # The one ordinary failure: polars on columns whose later cells do not
        # fit the type inferred from the first rows. Rerun with the closest
        # settings that succeed (a fresh process would be fairer for memory;
        # the note says the figure comes from a second attempt).
        run, count, note = _make_runner(args.tool, args.child_threads, args.newlines, True, samples)
        try:
            wall, cpu, before, rows = timed(run)
        except Exception as e2:  # noqa: BLE001
            result["error"] = f"{first}; fallback: {type(e2).__name__}: {str(e2)[:120]}"
            print(json.dumps(result))
            return 0
        note = f"default settings failed ({first}); rerun in the same process with {note}"
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    if args.tool in PEERS:
        # After the peak is taken: polars' process imports pyarrow for this.
        rows = _arrow_rows(args.child_out)
    result.update(
        wall=wall, cpu=cpu, rss_before=before, thread_count=count, note=note, rows=rows, peak=peak,
        bytes_in=os.path.getsize(args.path),
        bytes_out=os.path.getsize(args.child_out) if os.path.exists(args.child_out) else 0,
    )
    if samples is not None:
        result["samples"] = samples
    if flush_times:
        result["flush"] = flush_times[-1]
    print(json.dumps(result))
    return 0


# =================================================================== parent side

def child_env(tool: str, threads: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in THREAD_ENV}
    # numpy's BLAS threads (numpy comes in with pyarrow) spin for a while after
    # they start, which would count as CPU time of the conversion; no tool here
    # uses BLAS.
    env["OPENBLAS_NUM_THREADS"] = "1"
    if tool == "polars" and threads == "1":
        env["POLARS_MAX_THREADS"] = "1"
    return env


def run_child(tool: str, threads: str, path: Path, out: Path, newlines: bool, cwd: Path,
              sample_rss: bool = False) -> dict:
    cmd = [sys.executable, str(Path(__file__).resolve()), "--child", tool, "--child-threads", threads,
           "--path", str(path), "--child-out", str(out)]
    if newlines:
        cmd.append("--newlines")
    if sample_rss:
        cmd.append("--sample-rss")
    load = os.getloadavg()[0]
    t0 = time.perf_counter()
    # cwd: DuckDB spills to ./.tmp when it runs out of memory.
    proc = subprocess.run(cmd, env=child_env(tool, threads), cwd=cwd, capture_output=True, text=True,
                          timeout=7200)
    process_s = time.perf_counter() - t0
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
    if proc.returncode != 0 or not lines:
        tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        return {"tool": tool, "threads": threads, "error": f"process failed (rc {proc.returncode}): {tail[:200]}"}
    res = json.loads(lines[-1])
    res["load"] = load
    res["process_s"] = process_s
    return res


def files_differ(a: Path, b: Path, block: int = 16 << 20) -> str | None:
    """None when the two files hold the same bytes, else where they part."""
    sa, sb = a.stat().st_size, b.stat().st_size
    with open(a, "rb") as fa, open(b, "rb") as fb:
        offset = 0
        while True:
            x, y = fa.read(block), fb.read(block)
            if x != y:
                i = next((k for k in range(min(len(x), len(y))) if x[k] != y[k]), min(len(x), len(y)))
                return f"differs from csv_to_tavo's output at byte {offset + i} (sizes {sa} and {sb})"
            if not x:
                return None
            offset += len(x)


def settle() -> None:
    """Has the kernel write every dirty page to disk now, so that writing back
    one run's output (or a new input) does not fall on the next run."""
    os.sync()


def read_floor(path: Path, block: int = 64 << 10) -> float:
    """Seconds to read the file once into a small buffer that stays in the
    processor's cache (also puts the file in the page cache)."""
    buf = bytearray(block)
    t0 = time.perf_counter()
    with open(path, "rb", buffering=0) as f:
        while f.readinto(buf):
            pass
    return time.perf_counter() - t0


def filesystem_of(path: Path) -> str:
    """The mount holding `path`: 'ext4 on /dev/vda, mounted at /'."""
    target = str(path.resolve())
    best = ("", "?", "?")
    try:
        with open("/proc/mounts") as f:
            for line in f:
                dev, mnt, fstype = line.split()[:3]
                if (target == mnt or target.startswith(mnt.rstrip("/") + "/")) and len(mnt) >= len(best[0]):
                    best = (mnt, fstype, dev)
    except OSError:
        return "unknown"
    return f"{best[1]} on {best[2]}, mounted at {best[0]}"


def physical_cores() -> str:
    cores = set()
    phys = core = None
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("physical id"):
                    phys = line.split(":")[1].strip()
                elif line.startswith("core id"):
                    core = line.split(":")[1].strip()
                elif not line.strip():
                    if core is not None:
                        cores.add((phys, core))
                    phys = core = None
    except OSError:
        pass
    return str(len(cores)) if cores else "unknown"


def machine_line() -> str:
    from run import cpu_name

    mem = "?"
    try:
        with open("/proc/meminfo") as f:
            mem = f"{int(f.readline().split()[1]) / 1024**2:.0f} GiB"
    except OSError:
        pass
    return (f"{cpu_name()}; {os.cpu_count()} logical CPUs, os.process_cpu_count() = {all_cpus()}, "
            f"{physical_cores()} physical cores as /proc/cpuinfo reports them; {mem} of memory")


def tool_versions() -> dict[str, str]:
    out = {}
    for dist in ("pytavo", "polars", "duckdb", "pyarrow", "numpy"):
        try:
            out[dist] = _metadata.version(dist)
        except _metadata.PackageNotFoundError:
            out[dist] = "not installed"
    return out


def ensure_room(directory: Path, need: int, what: str) -> None:
    free = shutil.disk_usage(directory).free
    if free < need + DISK_RESERVE:
        sys.exit(f"files.py: not enough free disk space in {directory} for {what}: it needs "
                 f"{need / GB:.1f} GB and {DISK_RESERVE / GB:.0f} GB kept free, the disk has "
                 f"{free / GB:.1f} GB free. Free some space, choose another --tmp-dir, or ask for less.")


def make_workdir(args) -> Path:
    base = Path(args.tmp_dir) if args.tmp_dir else HERE / "data"
    base.mkdir(parents=True, exist_ok=True)
    fs = filesystem_of(base)
    if fs.startswith(("tmpfs", "ramfs")):
        print(f"# warning: {base} is a memory file system ({fs}); outputs there take memory, not disk")
    return Path(tempfile.mkdtemp(prefix="files-bench-", dir=base))


def configs(tools: list[str], thread_counts: list[int], durable: bool = False,
            sample_all: bool = False, no_output: bool = False) -> list[tuple[str, str]]:
    out = []
    for tool in tools:
        if tool == "convert_file":
            counts = [str(n) for n in thread_counts if n != all_cpus()] + ["all", "default"]
            if durable:
                counts += ["durable", "flush"]
            if sample_all:
                counts.append("sampleall")
            if no_output:
                counts += ["nowrite-1", "nowrite-8", "nowrite-all"]
            out += [(tool, c) for c in counts]
        elif tool == "csv_to_tavo":
            out.append((tool, "1"))
        else:
            out += [(tool, "1"), (tool, "default")]
    return out


def threads_label(res: dict) -> str:
    t = res["threads"]
    if t == "all":
        return f"all ({all_cpus()})"
    if t == "sampleall":
        return f"all ({all_cpus()}), every row sampled"
    if t.startswith("nowrite-"):
        count = t.removeprefix("nowrite-")
        return f"{f'all ({all_cpus()})' if count == 'all' else count}, nothing written"
    if t in ("default", "durable", "flush"):
        return f"{t} ({res['thread_count']})" if "thread_count" in res else t
    return t


def summarise(runs: list[dict]) -> dict:
    """Joins one configuration's runs; the first failure wins."""
    for r in runs:
        if "wall" not in r:
            return r
    res = dict(runs[-1])
    walls = [r["wall"] for r in runs]
    res["walls"] = walls
    res["wall"] = statistics.median(walls)
    res["cpu"] = statistics.median(r["cpu"] for r in runs)
    res["peak"] = max(r["peak"] for r in runs)
    res["rss_before"] = statistics.median(r["rss_before"] for r in runs)
    res["process_s"] = statistics.median(r["process_s"] for r in runs)
    res["mbps"] = res["bytes_in"] / MB / res["wall"]
    res["loads"] = [r["load"] for r in runs]
    res["checks"] = [r.get("check") for r in runs]
    if all("flush" in r for r in runs):
        res["flush"] = statistics.median(r["flush"] for r in runs)
    return res


def fmt(n: float | None, unit: int = MB) -> str:
    return "-" if n is None else f"{n / unit:,.0f}"


def load_range(loads: list[float]) -> str:
    lo, hi = min(loads), max(loads)
    return f"{lo:.1f}" if abs(hi - lo) < 0.05 else f"{lo:.1f}–{hi:.1f}"


def check_run(res: dict, ref: Path | None, out: Path, meta: dict, check: bool) -> None:
    """Marks a run whose output is wrong as an error (in place)."""
    if "wall" not in res:
        return
    rows = res.get("rows")
    if rows is not None and rows != meta["rows"]:
        res.pop("wall")
        res["error"] = f"wrote {rows} rows; the file has {meta['rows']}"
        return
    if (res["tool"] == "convert_file" and res["threads"] != "sampleall" and not res["threads"].startswith("nowrite-")
            and check and ref is not None):
        diff = files_differ(ref, out)
        if diff:
            res.pop("wall")
            res["error"] = diff
        else:
            res["check"] = "identical"


def build_table(results: dict[str, list[dict]]) -> tuple[list[str], list[str]]:
    lines = ["| dataset | tool | threads | MB/s | convert_file all × | wall s | CPU s | cores busy | "
             "peak RSS MB | RSS before MB | output MB | load (1 min) | note |",
             "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    notes = []
    for ds, rows in results.items():
        best = next((r for r in rows if r["tool"] == "convert_file" and r["threads"] == "all" and "mbps" in r), None)
        for r in rows:
            label = threads_label(r)
            if "mbps" not in r:
                why = r.get("skipped") or r.get("error")
                notes.append(f"{ds}/{r['tool']}/{label}: {why}")
                lines.append(f"| {ds} | {r['tool']} | {label} | - | - | - | - | - | - | - | - | - | "
                             f"{'skipped' if 'skipped' in r else 'error'} (see notes) |")
                continue
            ratio = "-" if best is None or r is best else f"{best['mbps'] / r['mbps']:.2f}"
            note = r.get("note", "")
            if r["tool"] == "convert_file" and all(c == "identical" for c in r["checks"]):
                note = (note + "; " if note else "") + "= csv_to_tavo's bytes"
            if r["tool"] == "convert_file" and r["threads"].isdigit() and int(r["threads"]) > all_cpus():
                note = (note + "; " if note else "") + "more threads than CPUs"
            if "flush" in r:
                note = (note + "; " if note else "") + f"of which the flushes {r['flush']:.2f} s"
            lines.append(
                f"| {ds} | {r['tool']} | {label} | {r['mbps']:,.0f} | {ratio} | {r['wall']:.2f} | {r['cpu']:.1f} | "
                f"{r['cpu'] / r['wall']:.1f} | {fmt(r['peak'])} | {fmt(r['rss_before'])} | {fmt(r['bytes_out'])} | "
                f"{load_range(r['loads'])} | {note} |")
    return lines, notes


def build_ratios(results: dict[str, list[dict]]) -> list[str]:
    lines = [f"| dataset | convert_file, all {all_cpus()} CPUs, MB/s | fastest peer at its default threads | "
             "its MB/s | convert_file all / that peer | convert_file 8 threads / 1 thread | "
             "convert_file default (threads) MB/s | default / best fixed count |",
             "|---|---:|---|---:|---:|---:|---:|---:|"]
    for ds, rows in results.items():
        ok = {(r["tool"], r["threads"]): r for r in rows if "mbps" in r}
        top = ok.get(("convert_file", "all")) or (ok.get(("convert_file", "8")) if all_cpus() == 8 else None)
        peers = [r for (tool, t), r in ok.items() if tool in PEERS and t == "default"]
        peer = max(peers, key=lambda r: r["mbps"], default=None)
        eight = ok.get(("convert_file", "8")) or (top if all_cpus() == 8 else None)
        one = ok.get(("convert_file", "1")) or (top if all_cpus() == 1 else None)
        cells = [ds, f"{top['mbps']:,.0f}" if top else "-",
                 f"{peer['tool']} ({peer['thread_count']} threads)" if peer else "-",
                 f"{peer['mbps']:,.0f}" if peer else "-",
                 f"{top['mbps'] / peer['mbps']:.2f}×" if top and peer else "-",
                 f"{eight['mbps'] / one['mbps']:.2f}×" if eight and one else "-"]
        default = ok.get(("convert_file", "default"))
        fixed = [r for (tool, t), r in ok.items() if tool == "convert_file" and (t.isdigit() or t == "all")]
        best = max(fixed, key=lambda r: r["mbps"], default=None)
        cells += [f"{default['mbps']:,.0f} ({default['thread_count']})" if default else "-",
                  f"{default['mbps'] / best['mbps']:.2f} (best: {threads_label(best)})" if default and best else "-"]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def header_lines(started: str, versions: dict, workdir: Path) -> list[str]:
    from run import checkout_state, module_state

    return [
        f"- Processor: {machine_line()}",
        f"- Python {platform.python_version()} ({platform.python_implementation()}), "
        f"{platform.system()} {platform.release()}",
        "- Versions: " + ", ".join(f"{k} {v}" for k, v in versions.items()),
        f"- Command: `{' '.join(['python bench/files.py', *sys.argv[1:]])}`",
        f"- Checkout: {checkout_state()}; pytavo module: {module_state()}",
        f"- Files: input in bench/data/, outputs in {workdir.parent}/ ({filesystem_of(workdir)})",
    ]


def save(md: list[str], name: str, args) -> None:
    if args.no_save:
        return
    out_path = Path(args.out) if args.out else HERE / "results" / name
    out_path.parent.mkdir(parents=True, exist_ok=True)
    out_path.write_text("\n".join(md) + "\n")
    print(f"# written {out_path}")


def report_start() -> tuple[str, tuple[float, float, float], dict[str, str]]:
    """Prints the run's first lines (time, machine, versions) and returns them."""
    started = _dt.datetime.now().strftime("%Y-%m-%d %H:%M")
    load_start = os.getloadavg()
    versions = tool_versions()
    print(f"# {started}  {machine_line()}")
    print("# " + ", ".join(f"{k} {v}" for k, v in versions.items()))
    return started, load_start, versions


def sample_all_lines(results: dict[str, list[dict]]) -> list[str]:
    """convert_file at all CPUs with sample_rows=None against the default sample, where both ran."""
    lines = []
    for name, rows in results.items():
        every = next((r for r in rows if r["tool"] == "convert_file" and r["threads"] == "sampleall"), None)
        default = next((r for r in rows if r["tool"] == "convert_file" and r["threads"] == "all"), None)
        if every is None or default is None:
            continue
        if "wall" not in every or "wall" not in default:
            lines.append(f"- {name}: sample_rows=None: {every.get('error') or default.get('error')}")
            continue
        lines.append(f"- {name}: convert_file at all {all_cpus()} CPUs, sample_rows=None {every['wall']:.3f} s "
                     f"({every['mbps']:,.0f} MB/s) against the default sample {default['wall']:.3f} s "
                     f"({default['mbps']:,.0f} MB/s): {every['wall'] / default['wall']:.2f}x the time")
    return [""] + lines if lines else []


def no_output_lines(results: dict[str, list[dict]]) -> list[str]:
    """The conversion with nothing written: its speed on 1, 8 and all CPUs, and the ratios."""
    lines = []
    for name, rows in results.items():
        got = {r["threads"]: r for r in rows if r["tool"] == "convert_file" and r["threads"].startswith("nowrite-")
               and "mbps" in r}
        one, eight, every = got.get("nowrite-1"), got.get("nowrite-8"), got.get("nowrite-all")
        if one is None:
            continue
        text = f"- {name}: the conversion with nothing written, 1 thread {one['mbps']:,.0f} MB/s"
        if eight is not None:
            text += f", 8 threads {eight['mbps']:,.0f} MB/s ({eight['mbps'] / one['mbps']:.2f}x)"
        if every is not None:
            text += f", all {all_cpus()} CPUs {every['mbps']:,.0f} MB/s ({every['mbps'] / one['mbps']:.2f}x)"
        lines.append(text)
    return [""] + lines if lines else []


def file_mode(args) -> int:
    import datasets as dsmod
    from run import cpu_name, slug

    started, load_start, versions = report_start()
    plan = configs(args.tools, args.threads, args.durable, args.sample_all, args.no_output)
    workdir = make_workdir(args)
    print(f"# outputs in {workdir} ({filesystem_of(workdir)})")
    results: dict[str, list[dict]] = {}
    metas: dict[str, dict] = {}
    floors: dict[str, float] = {}
    t_start = time.perf_counter()
    try:
        for name in args.datasets:
            size = int(args.size_mb * MB)
            # The reference and one output at a time, each at most about the input's size
            # (the disk check for generating the input itself is the user's).
            ensure_room(workdir, 2 * size, f"the outputs of {name}")
            t0 = time.perf_counter()
            path, meta = dsmod.generate(name, args.size_mb, args.seed)
            metas[name] = meta
            gen = time.perf_counter() - t0
            floors[name] = meta["bytes"] / MB / read_floor(path)
            print(f"\n## {name}: {meta['bytes'] / MB:,.1f} MB, {meta['rows']} rows, {meta['columns']} columns"
                  f"{f' (generated in {gen:.0f} s)' if gen > 0.5 else ''}; plain read {floors[name]:,.0f} MB/s")
            newlines = meta["newlines_in_values"]
            ref = workdir / f"{name}.reference.tavo"
            settle()
            first = run_child("csv_to_tavo", "1", path, ref, newlines, workdir)
            settle()
            check_run(first, None, ref, meta, False)
            if "wall" not in first:
                print(f"   csv_to_tavo failed, so nothing is compared: {first.get('error')}")
                ref = None
            runs: dict[tuple[str, str], list[dict]] = {c: [] for c in plan}
            for rnd in range(args.repeat):
                for tool, threads in plan:
                    if runs[(tool, threads)] and "wall" not in runs[(tool, threads)][-1]:
                        continue  # skipped or failed: once is enough
                    if tool == "csv_to_tavo" and rnd == 0:
                        runs[(tool, threads)].append(first)  # the reference run is its first run
                        continue
                    out = workdir / f"{name}.{tool}.{threads}.out"
                    res = run_child(tool, threads, path, out, newlines, workdir)
                    check_run(res, ref, out, meta, not args.no_check)
                    out.unlink(missing_ok=True)
                    settle()
                    runs[(tool, threads)].append(res)
                    if "wall" in res:
                        print(f"   {rnd + 1}/{args.repeat} {tool:12s} {threads_label(res):14s} "
                              f"{res['bytes_in'] / MB / res['wall']:8,.0f} MB/s  peak {fmt(res['peak']):>6s} MB  "
                              f"load {res['load']:.1f}  {res.get('note', '')}")
                    else:
                        print(f"   {rnd + 1}/{args.repeat} {tool:12s} {threads:14s} "
                              f"{res.get('skipped') or res.get('error')}")
            if ref is not None:
                ref.unlink(missing_ok=True)
            results[name] = [summarise(runs[c]) for c in plan]
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    elapsed = time.perf_counter() - t_start
    load_end = os.getloadavg()
    load_text = (f"load average (1 min) {load_start[0]:.1f} at the start, {load_end[0]:.1f} at the end "
                 f"(5 min: {load_start[1]:.1f}, {load_end[1]:.1f}), on {os.cpu_count()} CPUs")
    table, notes = build_table(results)
    ratios = build_ratios(results) + sample_all_lines(results) + no_output_lines(results)
    print("\n" + "\n".join(table))
    print("\n" + "\n".join(ratios))
    if notes:
        print("\nNotes:\n" + "\n".join(f"- {n}" for n in notes))
    print(f"\n# total {elapsed:.0f} s; {load_text}")

    md = [f"# convert_file: file-to-file benchmark, {started}", "", *header_lines(started, versions, workdir),
          f"- Datasets: {args.size_mb:g} MB each (seed {args.seed}); {args.repeat} runs per tool and thread "
          f"count, median shown; MB = 10^6 bytes of CSV input; whole run {elapsed:.0f} s",
          f"- Machine load: {load_text}; other developers' builds share this machine, so the load column "
          "gives the range of the 1-minute load average at the start of each row's runs",
          "", "| dataset | MB | rows | columns | plain read MB/s | content |", "|---|---:|---:|---:|---:|---|"]
    for name, meta in metas.items():
        md.append(f"| {name} | {meta['bytes'] / MB:,.1f} | {meta['rows']} | {meta['columns']} | "
                  f"{floors[name]:,.0f} | {meta['description']} |")
    md += ["", "'plain read': one read of the file, 64 KiB at a time into the same buffer, by the parent "
           "process just before the dataset's runs: the cost of getting the bytes out of the page cache "
           "on one thread, as a yardstick.",
           "", "## Throughput and memory", "",
           "Each run is a fresh process; time is the conversion alone, from opening the CSV file to "
           "closing the output (no fsync), with the input in the page cache. 'convert_file all ×' is "
           "convert_file's MB/s at all CPUs divided by the row's. 'cores busy' = CPU s / wall s. Peak RSS "
           "is the process's ru_maxrss (interpreter and imported tool included); 'RSS before' is its "
           "resident size just before the conversion. polars and DuckDB run at one thread and at their "
           "defaults as described in bench/README.md; nothing is pinned.", "", *table, "",
           "## Ratios", "", *ratios, ""]
    if notes:
        md += ["## Notes", "", *[f"- {n}" for n in notes], ""]
    day = started.split()[0]
    save(md, f"{day}-{slug(cpu_name())}-files-{args.size_mb:g}mb.md", args)
    return 0


def make_repeated(source: Path, target_bytes: int, dest: Path) -> int:
    """Writes dest as source's header then its data rows again and again, until
    dest holds at least target_bytes. Returns its size."""
    with open(source, "rb") as f:
        header = f.readline()
    size = source.stat().st_size
    body = size - len(header)
    if body <= 0:
        raise SystemExit(f"files.py: {source} has no data rows to repeat")
    copies = max(1, math.ceil((target_bytes - len(header)) / body))
    tmp = dest.with_name(dest.name + ".partial")
    try:
        with open(source, "rb") as src, open(tmp, "wb") as dst:
            dst.write(header)
            dst.flush()
            for _ in range(copies):
                offset, left = len(header), body
                while left:
                    n = os.copy_file_range(src.fileno(), dst.fileno(), min(left, 1 << 30), offset)
                    if n <= 0:
                        raise OSError(f"copy_file_range copied nothing at {offset} of {source}")
                    offset += n
                    left -= n
        os.replace(tmp, dest)
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise
    return len(header) + copies * body


def rss_profile(res: dict) -> list[tuple[float, float, float]]:
    """(share of the input read, seconds, resident MB) at every tenth of the input."""
    samples = res.get("samples") or []
    total = res["bytes_in"]
    out = []
    for tenth in range(1, 11):
        goal = total * tenth / 10
        hit = next((s for s in samples if s[1] >= goal), samples[-1] if samples else None)
        if hit:
            out.append((hit[1] / total, hit[0], hit[2] / MB))
    return out


def mem_available() -> int | None:
    """MemAvailable of /proc/meminfo: what the page cache and programs may still take."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def memory_note(size: int, rows: list[tuple[str, dict]], available: int | None) -> str:
    """Whether the huge input and its output can both stay in the page cache."""
    if available is None:
        return "unknown"
    out = max((r.get("bytes_out", 0) for _, r in rows), default=0)
    together = size + out
    verdict = ("more than that, so part of the input comes from disk and the output is written back to "
               "disk while the run goes on" if together > available else
               "less than that: the page cache may hold both throughout")
    return (f"{available / GB:.1f} GB available (MemAvailable) before the input was made; the input and "
            f"its output are {together / GB:.1f} GB together, {verdict}")


def huge_mode(args) -> int:
    import datasets as dsmod
    from run import cpu_name, slug

    started, load_start, versions = report_start()
    source = dsmod.dataset_path(args.huge_from, args.size_mb, args.seed)
    target = int(args.huge_gb * GB)
    huge = HERE / "data" / f"{source.stem}-repeated-{args.huge_gb:g}gb.csv"
    base = Path(args.tmp_dir) if args.tmp_dir else HERE / "data"
    base.mkdir(parents=True, exist_ok=True)

    # Room first: the source dataset (if it must be made), the repeated file
    # (unless a kept one is there), and the output, estimated from how much
    # csv_to_tavo makes of the source's first rows (no source yet: as much as the input).
    ratio = 1.0
    if source.exists():
        import pytavo

        with open(source, "rb") as f:
            head = f.read(20 * MB)
        head = head[: head.rfind(b"\n") + 1]
        ratio = len(pytavo.csv_to_tavo(head)) / len(head)
    reuse = huge.exists() and huge.stat().st_size >= target
    need = ((0 if source.exists() else int(args.size_mb * MB)) + (0 if reuse else target)
            + int(target * ratio * 1.05))
    ensure_room(base, need, f"a {args.huge_gb:g} GB input and its output (about {ratio:.2f} × the input)")
    print(f"# disk: {shutil.disk_usage(base).free / GB:,.1f} GB free in {base}, this run needs about "
          f"{need / GB:,.1f} GB (output estimated at {ratio:.2f} × input)")

    available = mem_available()
    made: list[Path] = []
    workdir = make_workdir(args)
    rows: list[tuple[str, dict]] = []
    t_start = time.perf_counter()
    try:
        path, meta = dsmod.generate(args.huge_from, args.size_mb, args.seed)
        with open(path, "rb") as f:
            header_len = len(f.readline())
        if reuse:
            size = huge.stat().st_size
            print(f"# reusing {huge} ({size / GB:.2f} GB, kept by an earlier run)")
        else:
            t0 = time.perf_counter()
            made.append(huge)
            size = make_repeated(path, target, huge)
            settle()
            print(f"# made {huge} ({size / GB:.2f} GB) in {time.perf_counter() - t0:.0f} s")
        copies, leftover = divmod(size - header_len, meta["bytes"] - header_len)
        if leftover:
            raise SystemExit(f"files.py: {huge} is not the header of {path.name} and whole copies of its rows; "
                             "delete it and run again")
        huge_meta = {"rows": meta["rows"] * copies}

        floors = {}
        for label, p, m in ((path.name, path, meta), (huge.name, huge, huge_meta)):
            # Each file is read once just before its runs: the small one then
            # comes from the page cache, the huge one as much as fits there.
            floors[label] = p.stat().st_size / MB / read_floor(p)
            print(f"# plain read of {label}: {floors[label]:,.0f} MB/s")
            for rnd in range(args.repeat):
                out = workdir / f"{p.stem}.tavo"
                res = run_child("convert_file", "all", p, out, meta["newlines_in_values"], workdir, sample_rss=True)
                check_run(res, None, out, m, False)
                if not args.keep:
                    out.unlink(missing_ok=True)
                settle()
                rows.append((label, res))
                if "wall" in res:
                    print(f"   {rnd + 1}/{args.repeat} {label}: {res['bytes_in'] / MB / res['wall']:,.0f} MB/s, "
                          f"{res['wall']:.1f} s, peak RSS {fmt(res['peak'])} MB, output {fmt(res['bytes_out'])} MB, "
                          f"load {res['load']:.1f}")
                else:
                    print(f"   {label}: {res.get('error')}")
    finally:
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
            for p in made:
                p.unlink(missing_ok=True)
    elapsed = time.perf_counter() - t_start
    load_end = os.getloadavg()
    load_text = (f"load average (1 min) {load_start[0]:.1f} at the start, {load_end[0]:.1f} at the end "
                 f"(5 min: {load_start[1]:.1f}, {load_end[1]:.1f}), on {os.cpu_count()} CPUs")
    if args.keep:
        print(f"# kept: {huge} and the outputs in {workdir}")

    table = ["| input | GB | threads | MB/s | wall s | CPU s | cores busy | peak RSS MB | RSS before MB | "
             "output GB | load (1 min) |", "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    profiles = ["| input | " + " | ".join(f"{10 * k}%" for k in range(1, 11)) + " |",
                "|---|" + "---:|" * 10]
    for label, r in rows:
        if "wall" not in r:
            table.append(f"| {label} | - | all ({all_cpus()}) | error: {r.get('error')} |||||||||")
            continue
        table.append(f"| {label} | {r['bytes_in'] / GB:.2f} | all ({r['thread_count']}) | "
                     f"{r['bytes_in'] / MB / r['wall']:,.0f} | {r['wall']:.1f} | {r['cpu']:.1f} | "
                     f"{r['cpu'] / r['wall']:.1f} | {fmt(r['peak'])} | {fmt(r['rss_before'])} | "
                     f"{r['bytes_out'] / GB:.2f} | {r['load']:.1f} |")
        prof = rss_profile(r)
        profiles.append(f"| {label} | " + " | ".join(f"{mb:,.0f}" for _, _, mb in prof) + " |")
    print("\n" + "\n".join(table))
    print("\nResident MB when each tenth of the input had been read:")
    print("\n".join(profiles))
    print(f"\n# total {elapsed:.0f} s; {load_text}")

    md = [f"# convert_file on a {args.huge_gb:g} GB file, {started}", "", *header_lines(started, versions, workdir),
          f"- Input: {huge.name}, {size / GB:.2f} GB: the header of the {args.size_mb:g} MB {args.huge_from} "
          f"dataset (seed {args.seed}) and its data rows {copies} times over (repetition, not new data: "
          f"made cheaply with copy_file_range)",
          f"- Plain read of each file (64 KiB at a time into one buffer), just before its runs: "
          f"{floors[path.name]:,.0f} MB/s for the {args.size_mb:g} MB file, "
          f"{floors[huge.name]:,.0f} MB/s for the {size / GB:.0f} GB one",
          f"- Memory: {memory_note(size, rows, available)}",
          f"- Machine load: {load_text}", f"- Whole run {elapsed:.0f} s", "",
          "## Throughput and memory at all CPUs", "",
          "Each run a fresh process; time from opening the CSV to closing the output (no fsync; the kernel "
          "writes the output back to disk while the run goes on). Peak RSS = the process's ru_maxrss.",
          "", *table, "", "## Resident memory during the run", "",
          "Resident MB (from /proc/self/statm, sampled by the progress callback) when each tenth of the "
          "input had been read:", "", *profiles, ""]
    day = started.split()[0]
    save(md, f"{day}-{slug(cpu_name())}-files-huge-{args.huge_gb:g}gb.md", args)
    return 0


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    names = [] if "--child" in argv else list(__import__("datasets").DATASETS)
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--size-mb", type=float, default=DEFAULT_SIZE_MB,
                   help=f"size of each dataset (default {DEFAULT_SIZE_MB:g})")
    p.add_argument("--datasets", nargs="+", default=["numeric", "mixed"], choices=names or None)
    p.add_argument("--tools", nargs="+", default=TOOLS, choices=TOOLS)
    p.add_argument("--threads", nargs="+", type=int, default=DEFAULT_THREADS,
                   help="convert_file thread counts besides all CPUs (default 1 2 4 8)")
    p.add_argument("--repeat", type=int, help="runs per tool and thread count (default 3; 1 with --huge-gb)")
    p.add_argument("--seed", type=int, default=42)
    p.add_argument("--tmp-dir", help="where the temporary directory for outputs goes (default bench/data)")
    p.add_argument("--durable", action="store_true",
                   help="also measure convert_file with durable=True, and the disk's own flush of its output")
    p.add_argument("--sample-all", action="store_true",
                   help="also measure convert_file at all CPUs with sample_rows=None, and its time against "
                        "the default sample's")
    p.add_argument("--no-output", action="store_true",
                   help="also measure the conversion with nothing written (pytavo.inspect) at 1, 8 and all CPUs")
    p.add_argument("--no-check", action="store_true", help="do not compare convert_file's outputs with csv_to_tavo's")
    p.add_argument("--huge-gb", type=float, help="measure convert_file on one file of at least this many GB")
    p.add_argument("--huge-from", default="numeric", choices=names or None,
                   help="the dataset whose rows the huge file repeats (default numeric)")
    p.add_argument("--keep", action="store_true", help="with --huge-gb: keep the files made")
    p.add_argument("--no-save", action="store_true", help="print only; write nothing to bench/results/")
    p.add_argument("--out", help="markdown file to write instead of bench/results/<date>-<cpu>-files-...md")
    # Internal: one measurement in a fresh process.
    p.add_argument("--child", choices=TOOLS, dest="tool", help=argparse.SUPPRESS)
    p.add_argument("--child-threads", help=argparse.SUPPRESS)  # a count, "all" or "default"
    p.add_argument("--path", help=argparse.SUPPRESS)
    p.add_argument("--child-out", help=argparse.SUPPRESS)
    p.add_argument("--newlines", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--sample-rss", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.tool:
        return child_main(args)
    if any(n < 1 for n in args.threads):
        p.error("--threads must be at least 1")
    if args.repeat is None:
        args.repeat = 1 if args.huge_gb else 3
    if args.repeat < 1:
        p.error("--repeat must be at least 1")
    # A plain kill cleans up like Ctrl-C does (the finally blocks delete what was made).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    return huge_mode(args) if args.huge_gb else file_mode(args)


if __name__ == "__main__":
    sys.exit(main())
