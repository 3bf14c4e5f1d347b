"""Leak and stability run: many conversions of mixed inputs in one process.

    python bench/stability.py                    # 12,000 conversions
    python bench/stability.py --conversions 100000 --every 5000

Cycles through a fixed set of calls (tables of every inferred type, ragged,
quoted and multi-line records, documents from 100 bytes to about 2 MB, and
failures: invalid UTF-8 in the header, early and far into the document,
chunk_size 0, wrong argument types and out-of-range integers) and prints the
resident memory at intervals, then its value at the start and at the end.
Every call's outcome must equal the outcome of its first run (the same bytes
or the same exception); any difference ends the run with status 1. Memory is
only printed, not judged: a leak shows as a climbing column.

Uses the installed ``pytavo`` (or whatever is first on PYTHONPATH).
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import os
import resource
import sys
import time

import pytavo

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_mib() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE / 2**20


def calls() -> list[tuple[str, object, dict[str, object]]]:
    out: list[tuple[str, object, dict[str, object]]] = []

    def table(rows: int, seed: int) -> bytes:
        lines = ["id,flag,small,big,ratio,name"]
        for r in range(rows):
            k = r * 2654435761 % 1000003 + seed
            lines.append(f"{r},{'true' if k % 2 else 'False'},{k % 1000 - 500},{k * 9_000_000_000},"
                         f"{k / 7:.6g},name{k % 313}")
        return ("\n".join(lines) + "\n").encode()

    for rows, seed in [(3, 1), (100, 2), (2_000, 3), (30_000, 4)]:
        doc = table(rows, seed)
        out.append((f"table-{rows}", doc, {}))
        out.append((f"table-{rows}-chunks", doc, {"chunk_size": 97, "sample_rows": 5}))
    big = table(30_000, 9)
    out.append(("late-invalid-types", big.replace(b"name", b"x,y", 1), {"sample_rows": 10}))
    ragged = b"a,b,c,d\n" + b"".join(b",".join([b"%d" % i] * (i % 9)) + b"\r\n" for i in range(20_000))
    out.append(("ragged-crlf", ragged, {"chunk_size": 1000}))
    quoted = b"q,n\n" + b"".join(b'"line %d\nwith ""quotes"", commas",%d\n' % (i, i) for i in range(10_000))
    out.append(("quoted-multiline", quoted, {}))
    wide = (",".join(f"c{i}" for i in range(2_000)) + "\n" + ",".join("7" for _ in range(2_000)) + "\n").encode()
    out.append(("wide", wide, {}))
    out.append(("empty", b"", {}))
    out.append(("header-only", b"a,b,c\n", {}))
    out.append(("bad-header", b"a,\xff\n1,2\n", {}))
    out.append(("bad-early-row", b"a\n1\n\xc0\xaf\n", {}))
    out.append(("bad-far-row", big + b"1,\xed\xa0\x80\n", {"chunk_size": 500}))
    out.append(("bad-split-at-end", big + b"\xe2\x82", {}))
    out.append(("chunk-size-0", big, {"chunk_size": 0}))
    out.append(("str-argument", "a,b\n1,2\n", {}))
    out.append(("none-chunk-size", b"a\n", {"chunk_size": None}))
    out.append(("negative-sample-rows", b"a\n", {"sample_rows": -1}))
    out.append(("huge-chunk-size", b"a\n1\n", {"chunk_size": 2**64}))
    return out


def outcome(doc: object, kwargs: dict[str, object]) -> tuple[str, str]:
    try:
        result = pytavo.csv_to_tavo(doc, **kwargs)  # type: ignore[arg-type]
    except (ValueError, TypeError, OverflowError) as e:
        return type(e).__name__, str(e)
    return "bytes", hashlib.sha256(result).hexdigest()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--conversions", type=int, default=12_000)
    parser.add_argument("--every", type=int, default=1_000, help="print the resident memory this often")
    args = parser.parse_args()

    table = calls()
    print(f"pytavo from {os.path.dirname(pytavo.__file__)}; {len(table)} distinct calls, "
          f"{sum(len(d) for _, d, _ in table if isinstance(d, bytes)) / 2**20:.1f} MiB of documents")
    expected = {name: outcome(doc, kw) for name, doc, kw in table}
    failures = sum(kind != "bytes" for kind, _ in expected.values())
    print(f"{len(table) - failures} calls succeed, {failures} fail (each must fail the same way every time)")
    gc.collect()
    start = rss_mib()
    print(f"{'conversions':>12} {'rss MiB':>9} {'ok':>7} {'failed':>7} {'seconds':>8}")
    print(f"{0:>12} {start:>9.1f} {0:>7} {0:>7} {0.0:>8.1f}")

    ok = failed = 0
    began = time.perf_counter()
    for i in range(1, args.conversions + 1):
        name, doc, kw = table[i % len(table)]
        got = outcome(doc, kw)
        if got != expected[name]:
            print(f"conversion {i} ({name}) changed its outcome: {got} instead of {expected[name]}")
            return 1
        if got[0] == "bytes":
            ok += 1
        else:
            failed += 1
        if i % args.every == 0 or i == args.conversions:
            print(f"{i:>12} {rss_mib():>9.1f} {ok:>7} {failed:>7} {time.perf_counter() - began:>8.1f}")
    gc.collect()
    end = rss_mib()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"resident memory: start {start:.1f} MiB, end {end:.1f} MiB ({end - start:+.1f} MiB), "
          f"peak {peak:.1f} MiB; {ok} conversions succeeded, {failed} failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
