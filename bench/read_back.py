"""Read-back speed of pytavo.read_tavo on converted benchmark datasets.

    python bench/read_back.py [--size-mb 100] [--repeat 3] [--datasets numeric mixed ...]

Each dataset (bench/datasets.py, cached under bench/data/) is converted once
with the default arguments; then the best of K read_tavo calls on the TAVO
bytes is reported as MB/s of TAVO file (MB = 10^6 bytes), with the number of
string items, which dominates the time of a pure-Python reader.
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import datasets  # noqa: E402

import pytavo  # noqa: E402
from pytavo.reader import ValueType  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mb", type=float, default=100)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--datasets", nargs="+", default=sorted(datasets.DATASETS))
    args = parser.parse_args()

    print(f"read_tavo, best of {args.repeat}; load average {os.getloadavg()[0]:.1f}")
    print(f"{'dataset':<9} {'TAVO MB':>8} {'rows':>10} {'strings':>11} {'seconds':>8} {'MB/s':>7}")
    for name in args.datasets:
        path, _ = datasets.generate(name, args.size_mb)
        data = pytavo.csv_to_tavo(path.read_bytes())
        best = float("inf")
        for _ in range(args.repeat):
            gc.collect()
            start = time.perf_counter()
            table = pytavo.read_tavo(data)
            best = min(best, time.perf_counter() - start)
        strings = sum(table.num_rows for c in table.columns if c.value_type is ValueType.String)
        print(f"{name:<9} {len(data) / 1e6:8.1f} {table.num_rows:>10,} {strings:>11,} {best:8.2f} "
              f"{len(data) / 1e6 / best:7.0f}")
        del table, data


if __name__ == "__main__":
    main()
