"""Throughput and memory of csv_to_tavo against the tools users would pick instead.

    python bench/run.py [--size-mb N] [--datasets ...] [--tools ...] [--repeat K]

Every run of every tool on every dataset happens in a fresh Python process,
pinned to one CPU, with POLARS_MAX_THREADS=1 in its environment. The process
imports the tool, reads the CSV file into a `bytes` object and then makes its
calls (time.perf_counter around each):

  first call   the first conversion of the whole input in the process, with
               whatever set-up a tool does at its first call; its peak
               resident memory beyond the loaded input is taken from
               /proc/self/status (the high-water mark is reset through
               /proc/self/clear_refs just before it)
  warm-up      --warmup-runs more calls (default 1), untimed
  steady       --steady-runs more calls (default 2), timed: the tool's
               allocators now hold what they kept from earlier calls, as in a
               program that converts one input after another

A fresh process per run means the first call gets no memory an allocator kept
from an earlier conversion; on this kind of machine the first touch of fresh
memory is far slower than a copy into warm memory, and every tool pays it for
its own output. The runs go round robin (run r of every tool before run r + 1
of any), so changes in the machine's load fall on all tools alike.

Tools:
  csv_to_tavo  pytavo.csv_to_tavo(data) -> bytes of a TAVO file
  pyarrow      pyarrow.csv.read_csv(use_threads=False), then an IPC stream
               written to a pa.BufferOutputStream
  polars       polars.read_csv (POLARS_MAX_THREADS=1), then write_ipc to a BytesIO
  pandas       pandas.read_csv(engine="c") (output size: the frame's deep memory)
  duckdb       DuckDB (SET threads = 1) read_csv of a BytesIO over the bytes
               (DuckDB reads it through fsspec), type sniffing on; its Arrow
               record batch reader written by pyarrow's IPC stream writer to a
               pa.BufferOutputStream
  duckdb_file  the same, reading the dataset's CSV file, which is in the page
               cache (DuckDB without the file-object layer)
  python       csv module + struct, same inference rules, on a slice of at most
               --python-slice-mb (default 5) MB cut at a row boundary
  copy         the floor: one copy of the input bytes, bytes(memoryview(data))
               (a fresh allocation, page faults included, as any output pays)
  memcpy       the same copy into a destination allocated and touched before
               the timed runs: bare single-core memory bandwidth
  convert_tab, convert_semicolon, convert_pipe
               pytavo.convert(data, separator=...) on the dataset rewritten
               with that separator (the datasets hold none of these bytes):
               the same table, to the same bytes as csv_to_tavo's
  convert_noquote
               pytavo.convert(data, quote_char=None) on the dataset rewritten
               without quoting (each field's quotes as apostrophes, its commas
               and line breaks as spaces); the same copy as csv_to_tavo reads
               it is the instruction counts' comparison (bench_convert --unquoted)
  convert_half pytavo.convert(data, columns=...) keeping every other column
               (the first, the third, ...; bench_convert --half-columns)
  convert      pytavo.convert(data): the baseline of the option tools
  convert_null3
               pytavo.convert(data, null_values=["NA", "n/a", "null"])
               (bench_convert --null NA --null n/a --null null)

MB means 10^6 bytes; throughput is MB of CSV input per second (median of K
processes for the first call, of all their steady calls for the steady state).
A table is printed and written as markdown to bench/results/, with a bar chart
(PNG, same base name) beside it. Tools that are not installed are skipped with
a note; a tool that fails on a dataset with its ordinary settings is retried
once with the closest settings that succeed, and the note says which.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import gc
import io
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time
from importlib import metadata as _metadata
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

TOOLS = ["csv_to_tavo", "pyarrow", "polars", "pandas", "duckdb", "duckdb_file", "python", "copy", "memcpy",
         "convert_tab", "convert_semicolon", "convert_pipe", "convert_noquote", "convert_half", "convert",
         "convert_null3"]
#: Tools that convert the dataset as it is, with these options.
VALUE_TOOLS: dict[str, dict] = {"convert": {}, "convert_null3": {"null_values": ["NA", "n/a", "null"]}}
#: The dialect runs: pytavo.convert on a copy of the dataset in another
#: dialect, made before anything is timed (the same table; see _dialect_copy).
DIALECT_TOOLS = {"convert_tab": {"separator": "\t"}, "convert_semicolon": {"separator": ";"},
                 "convert_pipe": {"separator": "|"}, "convert_noquote": {"quote_char": None}}
# Drawn in the chart; python (a few MB/s) and the copy floors (GB/s) would
# only squash the scale, they stay in the table.
CHART_TOOLS = ["csv_to_tavo", "pyarrow", "polars", "pandas", "duckdb", "duckdb_file"]
DEFAULT_SIZE_MB = 100.0
CHUNK_SIZE = 10000  # csv_to_tavo's default chunk_size, used for the memory allowance
TARGET_RATIO = 3.0
TARGET_MBPS = {"numeric": 1000.0, "mixed": 700.0, "wide": 500.0}


# =================================================================== child side

def _status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def _reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _python_baseline(data: bytes, chunk_size: int = CHUNK_SIZE, sample_rows: int = 1000) -> bytes:
    """Plain-Python conversion with the same inference and invalid-cell rules.

    Not the TAVO byte layout, but the same work: parse, infer from a sample,
    convert column by column per chunk, pack fixed-width values with struct,
    pack invalid flags into bits and length-prefix strings.
    """
    import csv
    import itertools
    import struct

    int_re = re.compile(r"[+-]?[0-9]+")
    dec_re = re.compile(r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|(?i:inf|infinity|nan))")

    def as_bool(c):
        t = c.strip().lower()
        return True if t == "true" else False if t == "false" else None

    def as_int(c, lo, hi):
        if int_re.fullmatch(c):
            v = int(c)
            if lo <= v <= hi:
                return v
        return None

    def as_double(c):
        return float(c) if dec_re.fullmatch(c) else None

    i32 = (-(2**31), 2**31 - 1)
    i64 = (-(2**63), 2**63 - 1)
    tests = [
        ("b", lambda c: as_bool(c) is not None),
        ("i", lambda c: as_int(c, *i32) is not None),
        ("q", lambda c: as_int(c, *i64) is not None),
        ("d", lambda c: as_double(c) is not None),
    ]
    convert = {
        "b": (as_bool, False),
        "i": (lambda c: as_int(c, *i32), 0),
        "q": (lambda c: as_int(c, *i64), 0),
        "d": (as_double, 0.0),
    }

    reader = csv.reader(io.StringIO(data.decode("utf-8"), newline=""))
    header = next(reader, [])
    width = len(header)

    def norm(rec):
        n = len(rec)
        return rec[:width] if n >= width else rec + [""] * (width - n)

    sample = [norm(r) for r in itertools.islice(reader, sample_rows)]
    types = []
    for k in range(width):
        cand = [r[k] for r in sample if r[k]]
        t = "s"
        if cand:
            for code, test in tests:
                if all(map(test, cand)):
                    t = code
                    break
        types.append(t)

    out = bytearray()
    for name, t in zip(header, types, strict=True):
        b = name.encode()
        out += struct.pack("<I", len(b)) + b + t.encode()
    rows = itertools.chain(sample, (norm(r) for r in reader))
    while True:
        chunk = list(itertools.islice(rows, chunk_size))
        if not chunk:
            break
        n = len(chunk)
        out += struct.pack("<I", n)
        for k, t in enumerate(types):
            cells = [r[k] for r in chunk]
            if t == "s":
                flags = [not c for c in cells]
                for c in cells:
                    b = c.encode()
                    out += struct.pack("<I", len(b))
                    out += b
            else:
                fn, default = convert[t]
                vals = list(map(fn, cells))
                flags = [v is None for v in vals]
                vals = [default if v is None else v for v in vals]
                out += struct.pack(f"<{n}{'?' if t == 'b' else t}", *vals)
            if any(flags):
                bits = bytearray((n + 7) // 8)
                for i, f in enumerate(flags):
                    if f:
                        bits[i >> 3] |= 0x80 >> (i & 7)
                out += bits
    return bytes(out)


# What polars needs to read the misfit table (its defaults fail on it).
POLARS_FALLBACK = {"ignore_errors": True, "infer_schema_length": 1000}
# What DuckDB would be rerun with if its defaults failed on a dataset: types
# sniffed from every row instead of a sample, so no row is dropped. (Its
# defaults read misfit: its sample already holds misfit cells, and those
# columns become VARCHAR.)
DUCKDB_FALLBACK = {"sample_size": -1}
FALLBACK_TOOLS = ("pyarrow", "polars", "duckdb", "duckdb_file")


def polars_fallback_note() -> str:
    return ", ".join(f"{k}={v}" for k, v in POLARS_FALLBACK.items())


def _duckdb_runner(tool: str, fallback: bool, path: str | None):
    """DuckDB at one thread: read_csv with its type sniffing, then an Arrow IPC stream in memory.

    duckdb reads the CSV from the bytes in memory (a BytesIO, which DuckDB
    reads through fsspec); duckdb_file reads the dataset's file, which the
    child has just read and so is in the page cache. DuckDB has no Arrow IPC
    writer of its own, so its Arrow record batches go through pyarrow's.
    """
    import duckdb
    import pyarrow as pa

    if tool == "duckdb":
        import fsspec  # noqa: F401 - DuckDB imports it at its first file-like read; not timed

    pa.set_cpu_count(1)
    pa.set_io_thread_count(1)
    con = duckdb.connect()
    con.execute("SET threads = 1")
    kwargs = DUCKDB_FALLBACK if fallback else {}
    note = ", ".join(f"{k}={v}" for k, v in kwargs.items())

    def to_ipc(rel):
        reader = rel.to_arrow_reader()
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, reader.schema) as writer:
            for batch in reader:
                writer.write_batch(batch)
        return sink.getvalue()

    if tool == "duckdb":
        def run(data):
            return to_ipc(con.read_csv(io.BytesIO(data), **kwargs))
    else:
        if path is None:
            raise ValueError("duckdb_file needs the dataset's path")

        def run(data):
            return to_ipc(con.read_csv(path, **kwargs))

        note = (note + "; " if note else "") + "reads the CSV file (in the page cache), not the bytes"
    return run, lambda buf: buf.size, note


def _make_runner(tool: str, newlines: bool, fallback: bool, n_bytes: int, path: str | None = None):
    """Returns (convert(data) -> output object, output_size(output) -> int, note)."""
    if tool == "csv_to_tavo":
        import pytavo

        return pytavo.csv_to_tavo, len, ""
    if tool == "pyarrow":
        import pyarrow as pa
        import pyarrow.csv as pacsv

        read_opts = pacsv.ReadOptions(use_threads=False)
        note = ""
        if fallback:
            # Inference from the whole input instead of its first block, so a
            # column whose later cells do not fit becomes a string column.
            read_opts = pacsv.ReadOptions(use_threads=False, block_size=max(1 << 20, n_bytes + 1))
            note = "block_size = whole input"
        parse_opts = pacsv.ParseOptions(newlines_in_values=newlines)

        def run(data):
            table = pacsv.read_csv(pa.BufferReader(data), read_options=read_opts, parse_options=parse_opts)
            sink = pa.BufferOutputStream()
            with pa.ipc.new_stream(sink, table.schema) as writer:
                writer.write_table(table)
            return sink.getvalue()

        return run, lambda buf: buf.size, note
    if tool == "polars":
        import polars as pl

        kwargs = POLARS_FALLBACK if fallback else {}
        note = polars_fallback_note() if fallback else ""

        def run(data):
            df = pl.read_csv(data, **kwargs)
            sink = io.BytesIO()
            df.write_ipc(sink)
            return sink

        return run, lambda sink: sink.getbuffer().nbytes, note
    if tool in ("duckdb", "duckdb_file"):
        return _duckdb_runner(tool, fallback, path)
    if tool == "pandas":
        import warnings

        import pandas as pd

        warnings.simplefilter("ignore")

        def run(data):
            return pd.read_csv(io.BytesIO(data), engine="c")

        return run, lambda df: int(df.memory_usage(deep=True).sum()), "output = frame memory"
    if tool in DIALECT_TOOLS:
        import pytavo

        options = DIALECT_TOOLS[tool]
        return (lambda data: pytavo.convert(data, **options)), len, ""
    if tool in VALUE_TOOLS:
        import pytavo

        value_options = VALUE_TOOLS[tool]
        return (lambda data: pytavo.convert(data, **value_options)), len, ""
    if tool == "convert_half":
        import csv

        import pytavo

        kept: list[str] = []

        def run(data):
            if not kept:
                header = bytes(memoryview(data)[: data.index(b"\n")]).decode()
                kept.extend(next(csv.reader([header]))[::2])
            return pytavo.convert(data, columns=kept)

        return run, len, "every other column"
    if tool == "python":
        return _python_baseline, len, ""
    if tool == "copy":
        return (lambda data: bytes(memoryview(data))), len, ""
    if tool == "memcpy":
        # Copy into a destination that was allocated and written before the
        # timed runs: the bare memory bandwidth, without page faults.
        dst = memoryview(bytearray(n_bytes))
        dst[:] = b"\x01" * n_bytes

        def run(data):
            view = dst[: len(data)]
            view[:] = data
            return view

        return run, lambda view: view.nbytes, "destination allocated and touched before timing"
    raise ValueError(tool)


def _dialect_copy(options: dict, data: bytes) -> bytes:
    """The dataset in the dialect of ``options``: another separator in place of
    the comma, or no quoting."""
    if "separator" in options:
        return data.replace(b",", options["separator"].encode())
    import csv

    out = io.StringIO()
    for record in csv.reader(io.StringIO(data.decode(), newline="")):
        out.write(",".join(f.replace('"', "'").replace(",", " ").replace("\r", " ").replace("\n", " ")
                           for f in record) + "\n")
    return out.getvalue().encode()


def _release_pools(tool: str) -> None:
    """Hands memory cached by a tool's allocator back, so it does not hide the next peak."""
    if tool == "pyarrow":
        import pyarrow as pa

        pa.default_memory_pool().release_unused()


def child_main(args: argparse.Namespace) -> int:
    result: dict = {"tool": args.tool}
    try:
        if args.cpu is not None:
            os.sched_setaffinity(0, {args.cpu})
        runner, size_of, note = _make_runner(args.tool, args.newlines, False, 0, args.path)
    except ImportError as e:
        result["skipped"] = f"not installed ({e.name or e})"
        print(json.dumps(result))
        return 0

    data = Path(args.path).read_bytes()
    if args.slice_bytes:
        data = data[: args.slice_bytes]
    if args.tool in DIALECT_TOOLS:
        data = _dialect_copy(DIALECT_TOOLS[args.tool], data)
    if args.tool == "memcpy":
        runner, size_of, note = _make_runner(args.tool, args.newlines, False, len(data))
    if args.prime_bytes:
        # Optional untimed run over the first rows, so that the first call is
        # no longer the tool's very first one in the process.
        try:
            warm = runner(data[: args.prime_bytes])
            del warm
        except Exception:  # noqa: BLE001 - the measured runs report failures
            pass
        _release_pools(args.tool)
    gc.collect()

    def first_call(fn):
        # Memory is measured on this call: resident size just before it (the
        # input is loaded by then) against the high-water mark during it.
        gc.collect()
        _release_pools(args.tool)
        can_reset = _reset_peak()
        base_kb = _status_kb("VmRSS") if can_reset else _status_kb("VmHWM")
        t0 = time.perf_counter()
        out = fn(data)
        dt = time.perf_counter() - t0
        peak_kb = _status_kb("VmHWM")
        size = size_of(out)
        del out
        return dt, max(0, peak_kb - base_kb) * 1024, size, can_reset

    def later_call(fn):
        # As a program converting one input after another: the allocators keep
        # what they kept, nothing is handed back between calls.
        gc.collect()
        t0 = time.perf_counter()
        out = fn(data)
        dt = time.perf_counter() - t0
        del out
        return dt

    first = None
    try:
        first = first_call(runner)
    except Exception as e:  # noqa: BLE001 - any failure of a tool is reported
        first_error = f"{type(e).__name__}: {str(e).splitlines()[0][:160] if str(e) else ''}"
        if args.tool in FALLBACK_TOOLS:
            runner, size_of, note = _make_runner(args.tool, args.newlines, True, len(data), args.path)
            try:
                first = first_call(runner)
                note = f"default settings failed ({first_error}); rerun with {note}"
            except Exception as e2:  # noqa: BLE001
                result["error"] = f"{first_error}; fallback: {type(e2).__name__}: {str(e2)[:120]}"
        else:
            result["error"] = first_error
    if first is not None:
        dt, peak, size, can_reset = first
        result.update(bytes_in=len(data), times=[dt], peaks=[peak], output_bytes=size, note=note,
                      peak_reset=can_reset, steady_times=[])
        try:
            for _ in range(args.warmup_runs if args.steady_runs else 0):
                later_call(runner)
            result["steady_times"] = [later_call(runner) for _ in range(args.steady_runs)]
        except Exception as e:  # noqa: BLE001 - the first call already succeeded
            result["steady_error"] = f"{type(e).__name__}: {str(e)[:120]}"
    print(json.dumps(result))
    return 0


# =================================================================== parent side

def cpu_name() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def slug(text: str) -> str:
    text = re.sub(r"\((?:R|TM|tm|r)\)", "", text)
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")


def tool_versions() -> dict[str, str]:
    out = {}
    for dist in ("pytavo", "pyarrow", "polars", "pandas", "duckdb", "fsspec", "numpy"):
        try:
            out[dist] = _metadata.version(dist)
        except _metadata.PackageNotFoundError:
            out[dist] = "not installed"
    return out


def checkout_state() -> str:
    try:
        head = subprocess.run(["git", "-C", str(HERE), "log", "-1", "--format=%h %s"],
                              capture_output=True, text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(HERE), "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    if not head:
        return "not a git checkout"
    return f"{head}" + (" (working tree has uncommitted changes)" if dirty else "")


def module_state() -> str:
    """Where the measured extension module lives and when it was built."""
    code = ("import pytavo._tavo as m, os, datetime as d; "
            "print(m.__file__, d.datetime.fromtimestamp(os.path.getmtime(m.__file__)).strftime('%Y-%m-%d %H:%M'))")
    try:
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60).stdout.split()
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    return f"built {out[1]} {out[2]}" if len(out) == 3 else "not installed"


def pick_cpu() -> int | None:
    try:
        allowed = sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return None
    # Stay off CPU 0, which tends to take most interrupts.
    return allowed[-1] if allowed else None


def run_child(tool: str, path: Path, meta: dict, slice_bytes: int, prime_bytes: int,
              cpu: int | None, warmup_runs: int, steady_runs: int) -> dict:
    cmd = [sys.executable, str(Path(__file__).resolve()), "--child", tool, "--path", str(path),
           "--slice-bytes", str(slice_bytes), "--prime-bytes", str(prime_bytes),
           "--warmup-runs", str(warmup_runs), "--steady-runs", str(steady_runs)]
    if meta["newlines_in_values"]:
        cmd.append("--newlines")
    if cpu is not None:
        cmd += ["--cpu", str(cpu)]
    env = dict(os.environ, POLARS_MAX_THREADS="1", OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1",
               MKL_NUM_THREADS="1", ARROW_NUM_THREADS="1", PYTHONHASHSEED="0")
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=3600)
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
    if proc.returncode != 0 or not lines:
        tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        return {"tool": tool, "error": f"process failed (rc {proc.returncode}): {tail[:200]}"}
    return json.loads(lines[-1])


def fmt_mb(n: float | None) -> str:
    return "-" if n is None else f"{n / 1e6:,.1f}"


def merge_runs(runs: list[dict]) -> dict:
    """Joins the results of several fresh processes; the first failure wins."""
    for r in runs:
        if "times" not in r:
            return r
    merged = dict(runs[0])
    merged["times"] = [t for r in runs for t in r["times"]]
    merged["peaks"] = [p for r in runs for p in r["peaks"]]
    merged["steady_times"] = [t for r in runs for t in r.get("steady_times", [])]
    errors = [r["steady_error"] for r in runs if "steady_error" in r]
    if errors:
        merged["steady_error"] = errors[0]
    return merged


def summarise(res: dict) -> dict:
    if "times" not in res:
        return res
    med = statistics.median(res["times"])
    res["median_s"] = med
    res["mbps"] = res["bytes_in"] / 1e6 / med
    res["peak"] = max(res["peaks"])
    if res.get("steady_times"):
        res["steady_s"] = statistics.median(res["steady_times"])
        res["steady_mbps"] = res["bytes_in"] / 1e6 / res["steady_s"]
    return res


def build_report(results: dict[str, dict[str, dict]], metas: dict[str, dict], args,
                 started: str) -> tuple[str, list[str]]:
    lines: list[str] = []
    notes: list[str] = []
    header = ("| dataset | tool | first call MB/s | first call csv_to_tavo × | steady MB/s | steady csv_to_tavo × "
              "| first call s | steady s | peak MB beyond input | output MB | note |",
              "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    lines += header
    dash = " - |" * 8
    for ds, per_tool in results.items():
        tavo = per_tool.get("csv_to_tavo", {})
        for tool, res in per_tool.items():
            if "skipped" in res:
                notes.append(f"{ds}/{tool}: skipped, {res['skipped']}")
                lines.append(f"| {ds} | {tool} |{dash} skipped: {res['skipped']} |")
                continue
            if "error" in res:
                notes.append(f"{ds}/{tool}: {res['error']}")
                lines.append(f"| {ds} | {tool} |{dash} error (see notes) |")
                continue

            # Called only within this iteration, so the loop's current values are the ones meant.
            def ratio(key: str) -> str:
                if tool == "csv_to_tavo" or key not in tavo or key not in res:  # noqa: B023
                    return "-"
                return f"{tavo[key] / res[key]:.2f}"  # noqa: B023

            note = res.get("note", "")
            if tool == "python":
                note = (note + "; " if note else "") + f"{res['bytes_in'] / 1e6:.1f} MB slice"
            if not res.get("peak_reset", True):
                note = (note + "; " if note else "") + "peak not resettable: whole process's peak"
            if "steady_error" in res:
                notes.append(f"{ds}/{tool} steady state: {res['steady_error']}")
                note = (note + "; " if note else "") + "steady-state run failed (see notes)"
            steady = f"{res['steady_mbps']:,.1f}" if "steady_mbps" in res else "-"
            steady_s = f"{res['steady_s']:.4f}" if "steady_s" in res else "-"
            lines.append(f"| {ds} | {tool} | {res['mbps']:,.1f} | {ratio('mbps')} | {steady} | "
                         f"{ratio('steady_mbps')} | {res['median_s']:.4f} | {steady_s} | {fmt_mb(res['peak'])} | "
                         f"{fmt_mb(res['output_bytes'])} | {note} |")
    return "\n".join(lines), notes


def memory_check(results, metas) -> list[str]:
    out = ["| dataset | peak beyond input MB | output MB | 1.25 × output MB | one chunk MB (input + output share) "
           "| allowance MB | peak / allowance |",
           "|---|---:|---:|---:|---:|---:|---:|"]
    for ds, per_tool in results.items():
        r = per_tool.get("csv_to_tavo", {})
        if "peak" not in r:
            continue
        meta = metas[ds]
        rows = max(1, meta["rows"])
        share = min(1.0, CHUNK_SIZE / rows)
        chunk = share * (meta["bytes"] + r["output_bytes"])
        allowance = 1.25 * r["output_bytes"] + chunk
        out.append(f"| {ds} | {fmt_mb(r['peak'])} | {fmt_mb(r['output_bytes'])} | {fmt_mb(1.25 * r['output_bytes'])} | "
                   f"{fmt_mb(chunk)} | {fmt_mb(allowance)} | {r['peak'] / allowance:.2f} |")
    return out


def target_check(results) -> list[str]:
    """The throughput targets, on the first call and (in brackets) in the steady state."""
    out = []
    for ds, per_tool in results.items():
        t = per_tool.get("csv_to_tavo", {})
        if "mbps" not in t:
            out.append(f"- {ds}: csv_to_tavo has no figure ({t.get('error') or t.get('skipped') or 'not run'})")
            continue

        def steady(text: str) -> str:
            return f" [steady state: {text}]" if text else ""

        parts = []
        for other in ("pyarrow", "polars", "duckdb"):
            o = per_tool.get(other, {})
            if "mbps" in o:
                r = t["mbps"] / o["mbps"]
                s = ""
                if "steady_mbps" in t and "steady_mbps" in o:
                    rs = t["steady_mbps"] / o["steady_mbps"]
                    s = f"{rs:.2f}×, {'met' if rs >= TARGET_RATIO else 'NOT met'}"
                parts.append(f"{r:.2f}× {other} ({'met' if r >= TARGET_RATIO else 'NOT met'}, "
                             f"target {TARGET_RATIO:g}×){steady(s)}")
        if ds in TARGET_MBPS:
            goal = TARGET_MBPS[ds]
            s = ""
            if "steady_mbps" in t:
                s = f"{t['steady_mbps']:,.0f} MB/s, {'met' if t['steady_mbps'] >= goal else 'NOT met'}"
            parts.append(f"{t['mbps']:,.0f} MB/s ({'met' if t['mbps'] >= goal else 'NOT met'}, "
                         f"target {goal:,.0f} MB/s){steady(s)}")
        out.append(f"- {ds}: " + ("; ".join(parts) or f"{t['mbps']:,.0f} MB/s (no target of its own; "
                                                     "pyarrow, polars and DuckDB not run)"))
    return out


def draw_chart(results: dict[str, dict[str, dict]], path: Path, title: str) -> str | None:
    """Bar chart of MB/s: a group per dataset, a pair of bars per tool (first call, steady state).

    Returns None when written, else why not.
    """
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.patches import Patch
    except ImportError:
        return "matplotlib is not installed (pip install '.[bench]')"

    datasets = list(results)
    tools = [t for t in CHART_TOOLS if any("mbps" in results[ds].get(t, {}) for ds in datasets)]
    if not datasets or not tools:
        return "no figures to draw"
    colours = dict(zip(CHART_TOOLS, plt.get_cmap("tab10").colors, strict=False))  # the palette's first colours
    pair = 0.8 / len(tools)  # the width one tool takes in a group
    bar = pair / 2
    fig, ax = plt.subplots(figsize=(max(9.0, 2.6 * len(datasets)), 6.0), layout="constrained")
    top = max(max(r.get("mbps", 0), r.get("steady_mbps", 0))
              for ds in datasets for t, r in results[ds].items() if t in tools)
    for i, tool in enumerate(tools):
        for g, ds in enumerate(datasets):
            res = results[ds].get(tool, {})
            x = g - 0.4 + i * pair
            for k, (key, style) in enumerate((("mbps", {}), ("steady_mbps", {"hatch": "////", "alpha": 0.55}))):
                if key not in res:
                    continue
                ax.bar(x + k * bar, res[key], bar, align="edge", color=colours[tool],
                       edgecolor=colours[tool], linewidth=0.6, **style)
                ax.text(x + (k + 0.5) * bar, res[key] + top * 0.01, f"{res[key]:.0f}", rotation=90,
                        ha="center", va="bottom", fontsize=6.5)
    ax.set_xticks(range(len(datasets)), datasets)
    ax.set_xlim(-0.5, len(datasets) - 0.5)
    ax.set_ylim(0, top * 1.15)
    ax.set_ylabel("MB/s of CSV input (one core)")
    ax.set_title(title, fontsize=10)
    ax.grid(axis="y", alpha=0.3)
    ax.set_axisbelow(True)
    handles = [Patch(color=colours[t], label=t) for t in tools]
    handles += [Patch(facecolor="grey", edgecolor="grey", label="first call in a fresh process"),
                Patch(facecolor="grey", edgecolor="grey", alpha=0.55, hatch="////", label="steady state")]
    fig.legend(handles=handles, fontsize=8, ncols=(len(handles) + 1) // 2, loc="outside lower center", frameon=False)
    fig.savefig(path, dpi=130)
    plt.close(fig)
    return None


def parent_main(args: argparse.Namespace) -> int:
    import datasets as dsmod

    started = _dt.datetime.now().strftime("%Y-%m-%d %H:%M")
    load_start = os.getloadavg()
    cpu = None if args.no_pin else pick_cpu()
    versions = tool_versions()
    print(f"# {started}  CPU: {cpu_name()}  Python {platform.python_version()}  "
          f"pinned to CPU {cpu if cpu is not None else '-'}")
    print("# " + ", ".join(f"{k} {v}" for k, v in versions.items()))

    results: dict[str, dict[str, dict]] = {}
    metas: dict[str, dict] = {}
    loads: list[float] = []  # 1-minute load average at the start of every round
    t_start = time.perf_counter()
    for name in args.datasets:
        t0 = time.perf_counter()
        path, meta = dsmod.generate(name, args.size_mb, args.seed)
        metas[name] = meta
        gen = time.perf_counter() - t0
        print(f"\n## {name}: {meta['bytes'] / 1e6:.1f} MB, {meta['rows']} rows, {meta['columns']} columns"
              f"{f' (generated in {gen:.1f} s)' if gen > 0.5 else ''}")
        results[name] = {}
        prime = dsmod.slice_end(meta, int(args.prime_kb * 1000)) if args.prime_kb > 0 else 0
        python_slice = dsmod.slice_end(meta, int(args.python_slice_mb * 1e6))

        # Called only within this iteration, so the loop's current values are the ones meant.
        def measure(tool: str) -> dict:
            slice_bytes = python_slice if tool == "python" else 0  # noqa: B023
            return run_child(tool, path, meta, slice_bytes, prime, cpu, args.warmup_runs, args.steady_runs)  # noqa: B023

        # Round robin: run r of every tool before run r + 1 of any, so a
        # change in the machine's load falls on all tools alike.
        runs: dict[str, list[dict]] = {tool: [] for tool in args.tools}
        for _ in range(args.repeat):
            loads.append(os.getloadavg()[0])
            for tool in args.tools:
                if runs[tool] and "times" not in runs[tool][-1]:
                    continue  # skipped or failed: once is enough
                runs[tool].append(measure(tool))
        raw = {tool: merge_runs(r) for tool, r in runs.items()}
        for tool in args.tools:
            res = summarise(raw[tool])
            results[name][tool] = res
            if "mbps" in res:
                steady = f"{res['steady_mbps']:7.1f}" if "steady_mbps" in res else "      -"
                print(f"   {tool:12s} first call {res['mbps']:7.1f} MB/s, steady {steady} MB/s  "
                      f"peak {fmt_mb(res['peak']):>8s} MB  out {fmt_mb(res['output_bytes']):>8s} MB  "
                      f"{res.get('note', '')}")
            else:
                print(f"   {tool:12s} {res.get('skipped') or res.get('error')}")
    elapsed = time.perf_counter() - t_start
    load_end = os.getloadavg()
    load_text = (f"load average (1 min) {load_start[0]:.1f} at start, {load_end[0]:.1f} at end, "
                 f"{min(loads or [0]):.1f}-{max(loads or [0]):.1f} at the starts of the rounds, "
                 f"on {os.cpu_count()} CPUs")

    table, notes = build_report(results, metas, args, started)
    mem = memory_check(results, metas)
    targets = target_check(results)
    print("\n" + table)
    if mem[2:]:
        print("\ncsv_to_tavo memory (target: peak beyond input ≤ 1.25 × output + one chunk's working set):")
        print("\n".join(mem))
    print("\nTargets:\n" + "\n".join(targets))
    if notes:
        print("\nNotes:\n" + "\n".join(f"- {n}" for n in notes))
    print(f"\n# total {elapsed:.0f} s; {load_text}")

    if args.no_save:
        return 0
    day = started.split()[0]
    suffix = "" if args.size_mb == DEFAULT_SIZE_MB else f"-{args.size_mb:g}mb"
    out_path = Path(args.out) if args.out else HERE / "results" / f"{day}-{slug(cpu_name())}{suffix}.md"
    out_path.parent.mkdir(parents=True, exist_ok=True)
    md = [
        f"# csv_to_tavo benchmark, {started}",
        "",
        f"- Processor: {cpu_name()} ({os.cpu_count()} logical CPUs; every tool pinned to "
        f"{'CPU ' + str(cpu) if cpu is not None else 'no CPU (pinning off)'}, one thread)",
        f"- Python {platform.python_version()} ({platform.python_implementation()}), "
        f"{platform.system()} {platform.release()}",
        "- Versions: " + ", ".join(f"{k} {v}" for k, v in versions.items()),
        f"- Command: `{' '.join(['python bench/run.py', *sys.argv[1:]])}`",
        f"- Checkout: {checkout_state()}; pytavo module: {module_state()}",
        f"- Datasets: {args.size_mb:g} MB each (seed {args.seed}); runs per tool: {args.repeat}, median shown; "
        f"MB = 10^6 bytes of CSV input; whole run {elapsed:.0f} s",
        f"- Machine load: {load_text} (other work on the machine shares memory bandwidth and cache)",
        "",
        "| dataset | MB | rows | columns | content |",
        "|---|---:|---:|---:|---|",
    ]
    for name, meta in metas.items():
        md.append(f"| {name} | {meta['bytes'] / 1e6:.1f} | {meta['rows']} | {meta['columns']} | "
                  f"{meta['description']} |")
    chart_path = out_path.with_suffix(".png")
    why_not = draw_chart(results, chart_path,
                         f"One core, {args.size_mb:g} MB per dataset, {started}\n{cpu_name()}, "
                         f"median of {args.repeat} fresh process{'es' if args.repeat != 1 else ''}")
    md += ["", "## Throughput and memory", "",
           f"Each of the {args.repeat} runs of a tool is a fresh process. It imports the tool "
           "(DuckDB: connects and sets one thread) and reads the input into memory, untimed; "
           + (f"converts the first {args.prime_kb:g} kB once, untimed; " if args.prime_kb > 0 else "")
           + "then times its first call on the whole input ('first call')"
           + (f", makes {args.warmup_runs} more untimed call{'s' if args.warmup_runs != 1 else ''} (warm-up) "
              f"and times {args.steady_runs} more ('steady': the median over all processes; by then the tool's "
              "allocator holds the memory it kept from earlier calls, as in a program converting many inputs). "
              if args.steady_runs else "; no steady-state calls (--steady-runs 0). ")
           + "Times cover the conversion only. 'csv_to_tavo ×' is csv_to_tavo's MB/s divided by the tool's, "
           "first call against first call and steady against steady. Peak = highest resident memory during "
           "the first call minus the resident size just before it (the input is loaded by then).", "",
           table, ""]
    if why_not is None:
        md += [f"![MB/s per dataset and tool, first call and steady state]({chart_path.name})", ""]
    else:
        print(f"# no chart: {why_not}")
    if mem[2:]:
        md += ["## csv_to_tavo memory against its allowance", "",
               "Allowance = 1.25 × output + one chunk's working set, the latter estimated as the chunk's share "
               f"({CHUNK_SIZE} rows) of input plus output bytes.", "", *mem, ""]
    md += ["## Targets", "", *targets, ""]
    if notes:
        md += ["## Notes", "", *[f"- {n}" for n in notes], ""]
    out_path.write_text("\n".join(md))
    print(f"# written {out_path}" + (f" and {chart_path}" if why_not is None else ""))
    return 0


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if "--child" in argv:
        # Measuring processes skip the dataset module (numpy and its word lists).
        names = []
    else:
        import datasets as dsmod

        names = list(dsmod.DATASETS)
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--size-mb", type=float, default=DEFAULT_SIZE_MB, help="size of each dataset (default 100)")
    p.add_argument("--datasets", nargs="+", default=names, choices=names or None)
    p.add_argument("--tools", nargs="+", default=TOOLS, choices=TOOLS)
    p.add_argument("--repeat", type=int, default=5,
                   help="fresh processes per tool and dataset, each timing a first call and the "
                        "steady state (medians shown; default 5)")
    p.add_argument("--seed", type=int, default=42)
    p.add_argument("--python-slice-mb", type=float, default=5.0)
    p.add_argument("--no-pin", action="store_true", help="do not pin the measuring processes to one CPU")
    p.add_argument("--warmup-runs", type=int, default=1,
                   help="untimed calls after the first call, before the steady-state ones (default 1)")
    p.add_argument("--steady-runs", type=int, default=2,
                   help="timed steady-state calls per process after the warm-up (default 2; 0 skips them)")
    p.add_argument("--prime-kb", type=float, default=0.0,
                   help="convert the first N kB once, untimed, before the first call (default 0: the "
                        "first call is the tool's first in the process)")
    p.add_argument("--no-save", action="store_true", help="print only; write nothing to bench/results/")
    p.add_argument("--out", help="markdown file to write instead of bench/results/<date>-<cpu>.md "
                   "(the chart goes beside it, with the same base name and .png)")
    # Internal: one measurement in a fresh process.
    p.add_argument("--child", choices=TOOLS, dest="tool", help=argparse.SUPPRESS)
    p.add_argument("--path", help=argparse.SUPPRESS)
    p.add_argument("--slice-bytes", type=int, default=0, help=argparse.SUPPRESS)
    p.add_argument("--prime-bytes", type=int, default=0, help=argparse.SUPPRESS)
    p.add_argument("--newlines", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--cpu", type=int, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.repeat < 1:
        p.error("--repeat must be at least 1")
    if args.warmup_runs < 0 or args.steady_runs < 0:
        p.error("--warmup-runs and --steady-runs must not be negative")
    return child_main(args) if args.tool else parent_main(args)


if __name__ == "__main__":
    sys.exit(main())
