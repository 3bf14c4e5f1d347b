"""The format's 32-bit limits, reached from Python. Slow and opt-in:

    TAVO_SLOW_TESTS=1 python -m pytest tests/python/test_limits.py -v -s

Each case builds a document of one to two GiB and needs up to about 10 GiB of
memory; it runs in a child interpreter, so that its peak resident memory can be
measured (and printed with -s) and is given back when the child ends. A case
is skipped when the machine has too little memory available.

Which limit answers, by the writer's rules:

* A `String` cell longer than 2,147,483,647 bytes: every item's length is
  checked before the packed byte total is summed, so the message is
  "TAVO write error: string too long". A column name of that length fails the
  same way, in the table metadata.
* A cell of n bytes with n up to 2,147,483,647: its packed form takes 5 length
  bytes plus n, and the packed total must fit an i32 as well, so
  2,147,483,643 <= n <= 2,147,483,647 fails with
  "TAVO write error: too many values in array", while n = 2,147,483,642 converts
  (total exactly 2,147,483,647). A column name has no packed total: one of
  2,147,483,647 bytes converts.
* Two cells whose packed total exceeds 2,147,483,647 fail the same way when
  they share a table slice, and convert when chunk_size puts them in two.

Not reachable in reasonable memory: more than 2,147,483,647 columns, or rows
in one slice, need that many cell views (16 bytes each, 32 GiB) before any
value is built; the other counts (table-level entries, declarations,
properties) are fixed by the conversion.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(
    os.environ.get("TAVO_SLOW_TESTS") != "1", reason="slow limit tests run with TAVO_SLOW_TESTS=1"
)

MAX = 2_147_483_647
GIB = 2**30

# Runs in the child: builds the document, converts it and reports what happened.
CHILD = r"""
import gc, json, sys
import pytavo

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0

case = json.loads(sys.argv[1])
parts = [case["header"].encode()]
for n in case["cells"]:
    parts += [b"x" * n, b"\n"]
doc = b"".join(parts)
del parts
gc.collect()
before = status("VmRSS")
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # restart the peak count, so it covers the call alone
except OSError:
    pass
report = {"document": len(doc), "rss_before": before}
try:
    result = pytavo.csv_to_tavo(doc, chunk_size=case["chunk_size"])
except ValueError as e:
    report["error"] = str(e)
else:
    report["length"] = len(result)
    cut = case.get("check")
    if cut:
        # The bytes around the long run of x, and the run itself.
        start, stop = cut
        report["head"] = result[:start].hex()
        report["tail"] = result[stop:].hex()
        report["run"] = result.count(b"x", start, stop) == stop - start
    del result
report["peak"] = status("VmHWM")
gc.collect()
report["rss_after"] = status("VmRSS")
print(json.dumps(report))
"""


def i32(n: int) -> str:
    return n.to_bytes(4, "little").hex()


def packed(n: int) -> str:
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return out.hex()


def head_to_name(name_length: int) -> str:
    """File header and table metadata of one String column, up to the bytes of its name."""
    return (
        "914c0101 00914c02" + i32(1) + i32(12) + b"TableColumns".hex() + "0201" + i32(1) + "00" + i32(1)
        + i32(2) + i32(4) + b"Name".hex() + "0a00" + i32(8) + b"DataType".hex() + "0c00"
        + "01" + i32(name_length)
    ).replace(" ", "")


def head(name: str = "61") -> str:
    """File header and table metadata of one String column with the name given in hex."""
    return head_to_name(len(name) // 2) + name + "01" + i32(1) + "0a"


def one_string_slice(n: int) -> str:
    """A table slice of one String column holding one cell of n bytes, up to its bytes."""
    return "914c03" + i32(1) + "914c04" + "010a" + i32(1) + i32(len(packed(n)) // 2 + n) + packed(n)


def available_memory() -> int:
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def run_case(header: str, cells: list[int], chunk_size: int = 10000, check=None, need_gib: int = 8) -> dict:
    if available_memory() < need_gib * GIB:
        pytest.skip(f"needs about {need_gib} GiB of available memory")
    case = {"header": header, "cells": cells, "chunk_size": chunk_size, "check": check}
    child = subprocess.run([sys.executable, "-c", CHILD, json.dumps(case)], capture_output=True, text=True,
                           timeout=1800)
    assert child.returncode == 0, child.stderr[-4000:]
    report = json.loads(child.stdout)
    print(f"\n  document {report['document'] / GIB:.2f} GiB; peak resident memory during the call "
          f"{report['peak'] / GIB:.2f} GiB; resident before {report['rss_before'] / GIB:.2f} GiB, "
          f"after {report['rss_after'] / GIB:.2f} GiB")
    # Whatever the outcome, the call gives back what it took: only the document stays.
    assert report["rss_after"] - report["rss_before"] < 64 * 2**20
    return report


@pytest.mark.parametrize(
    "header,cells,message",
    [
        ("a\n", [MAX + 1], "string too long"),
        ("", [MAX + 1], "string too long"),  # the long cell is the header: a column name
        ("a\n", [MAX], "too many values in array"),
        ("a\n", [MAX - 4], "too many values in array"),  # 5 + n = 2**31, one past the limit
        ("a\n", [1_100_000_000, 1_100_000_000], "too many values in array"),
    ],
    ids=["cell-of-2^31-bytes", "name-of-2^31-bytes", "cell-of-2^31-1-bytes", "cell-one-past-the-packed-limit",
         "two-cells-in-one-slice"],
)
def test_limit_fails_with_the_writers_message(header, cells, message):
    report = run_case(header, cells)
    assert report.get("error") == "TAVO write error: " + message
    assert "length" not in report


def test_cell_at_the_packed_limit_converts():
    n = MAX - 5
    front = head() + one_string_slice(n)
    start = len(front) // 2
    report = run_case("a\n", [n], check=(start, start + n), need_gib=12)
    assert "error" not in report, report.get("error")
    assert report["head"] == front
    assert i32(MAX) in front  # the packed total is exactly the largest i32
    assert report["run"]
    assert report["tail"] == i32(0) + "914c05"
    assert report["length"] == start + n + 4 + 3


def test_two_long_cells_convert_in_two_slices():
    n = 1_100_000_000
    report = run_case("a\n", [n, n], chunk_size=1, need_gib=12)
    assert "error" not in report, report.get("error")
    slice_bytes = len(one_string_slice(n)) // 2 + n + 4
    assert report["length"] == len(head()) // 2 + 2 * slice_bytes + 3


def test_name_of_2_31_minus_1_bytes_converts():
    # Unpacked metadata strings carry only their i32 length: the limit is the length itself.
    n = MAX
    front = head_to_name(n)
    start = len(front) // 2
    report = run_case("", [n], check=(start, start + n), need_gib=12)
    assert "error" not in report, report.get("error")
    assert report["head"] == front
    assert report["run"]
    assert report["tail"] == "01" + i32(1) + "0a" + "914c05"
