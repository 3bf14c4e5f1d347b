"""Tests of the command line, ``python -m pytavo convert|info``, run as a user
runs it: in a child process of the interpreter the package is installed in."""

from __future__ import annotations

import bz2
import fcntl
import gzip
import lzma
import os
import pty
import stat
import struct
import subprocess
import sys
import termios
from pathlib import Path

import pytest

import pytavo
from pytavo import cli, read_tavo

CSV = b"id,name,score\n1,alpha,1.5\n2,beta,x\n3,,2.5\n"
BAD_UTF8 = b"a,b\nx,\xff\n"


def run(*args: str, stdin: bytes = b"", cwd: Path | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "pytavo", *args], input=stdin, capture_output=True,
                          cwd=cwd, timeout=120)


def listing(directory: Path) -> list[str]:
    return sorted(p.name for p in directory.iterdir())


@pytest.fixture
def inputs(tmp_path: Path) -> list[Path]:
    files = []
    for i in range(4):
        p = tmp_path / f"t{i}.csv"
        p.write_bytes(CSV + f"{10 + i},row{i},{i}.25\n".encode())
        files.append(p)
    return files


def test_convert_one_file_beside_its_input(inputs):
    result = run("convert", str(inputs[0]))
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"" and result.stderr == b""
    out = inputs[0].with_suffix(".tavo")
    assert out.read_bytes() == pytavo.csv_to_tavo(inputs[0].read_bytes())
    assert stat.S_IMODE(out.stat().st_mode) == 0o666 & ~cli._current_umask()


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_convert_summary_line_per_file(inputs, tmp_path, jobs):
    out_dir = tmp_path / "summarised"
    result = run("convert", "--summary", "-j", jobs, "--out-dir", str(out_dir), str(inputs[0]), str(inputs[1]))
    assert result.returncode == 0, result.stderr
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 2
    for line, source in zip(lines, inputs[:2]):
        target = out_dir / source.with_suffix(".tavo").name
        prefix = (f"{source} -> {target}: {source.stat().st_size:,} bytes in, "
                  f"{target.stat().st_size:,} bytes out, ")
        assert line.startswith(prefix) and line.endswith(" ms"), line
        float(line[len(prefix):-3])


def test_convert_with_output_and_options(inputs, tmp_path):
    out = tmp_path / "sub.tavo"
    result = run("convert", str(inputs[1]), "-o", str(out), "--chunk-size", "2", "--sample-rows", "1")
    assert result.returncode == 0, result.stderr
    data = inputs[1].read_bytes()
    assert out.read_bytes() == pytavo.csv_to_tavo(data, chunk_size=2, sample_rows=1)
    assert read_tavo(out.read_bytes()).slice_row_counts == (2, 2)


@pytest.mark.parametrize("jobs", ["1", "3", "0"])
def test_convert_several_files_into_a_directory(inputs, tmp_path, jobs):
    out_dir = tmp_path / "out" / "nested"
    result = run("convert", *map(str, inputs), "--out-dir", str(out_dir), "-j", jobs)
    assert result.returncode == 0, result.stderr
    assert listing(out_dir) == [f"t{i}.tavo" for i in range(4)]
    for p in inputs:
        assert (out_dir / (p.stem + ".tavo")).read_bytes() == pytavo.csv_to_tavo(p.read_bytes())


def test_names_without_a_csv_extension_get_one_added(tmp_path):
    p = tmp_path / "data.txt"
    p.write_bytes(CSV)
    assert run("convert", str(p)).returncode == 0
    assert (tmp_path / "data.txt.tavo").exists()


def test_standard_input_to_standard_output_and_to_a_file(tmp_path):
    result = run("convert", "-", stdin=CSV)
    assert result.returncode == 0, result.stderr
    assert result.stdout == pytavo.csv_to_tavo(CSV)
    out = tmp_path / "from-stdin.tavo"
    result = run("convert", "-", "-o", str(out), "--sample-rows", "0", stdin=CSV)
    assert result.returncode == 0 and result.stdout == b""
    assert out.read_bytes() == pytavo.csv_to_tavo(CSV, sample_rows=0)


def test_failures_exit_non_zero_and_leave_no_file(inputs, tmp_path):
    bad = tmp_path / "bad.csv"
    bad.write_bytes(BAD_UTF8)
    out_dir = tmp_path / "out"
    result = run("convert", str(inputs[0]), str(bad), str(tmp_path / "missing.csv"), str(inputs[1]),
                 "--out-dir", str(out_dir), "-j", "2")
    assert result.returncode == 1
    err = result.stderr.decode()
    assert f"{bad}: CSV parse error: CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8" in err
    assert f"{tmp_path / 'missing.csv'}: cannot read: No such file or directory" in err
    assert err.count("python -m pytavo: error: ") == 2
    # The good inputs are converted all the same; nothing else is left behind.
    assert listing(out_dir) == ["t0.tavo", "t1.tavo"]


def test_a_failed_conversion_keeps_an_existing_output(tmp_path):
    bad = tmp_path / "bad.csv"
    bad.write_bytes(BAD_UTF8)
    out = tmp_path / "bad.tavo"
    out.write_bytes(b"old")
    result = run("convert", str(bad))
    assert result.returncode == 1 and b"CSV parse error: " in result.stderr
    assert out.read_bytes() == b"old"
    assert listing(tmp_path) == ["bad.csv", "bad.tavo"]


def test_converter_errors_are_reported(tmp_path, inputs):
    result = run("convert", str(inputs[0]), "--chunk-size", "0")
    assert result.returncode == 1
    assert b"chunk_size must be at least 1" in result.stderr
    assert not inputs[0].with_suffix(".tavo").exists()
    result = run("convert", str(inputs[0]), "-o", str(tmp_path / "no" / "such" / "dir.tavo"))
    assert result.returncode == 1 and b"cannot write" in result.stderr


@pytest.mark.parametrize("args, message", [
    (["a.csv", "b.csv", "-o", "x.tavo"], "-o/--output takes a single input"),
    (["-", "a.csv"], "'-' (standard input) must be the only input"),
    (["-", "--out-dir", "d"], "--out-dir cannot name the output of '-'"),
    (["a.csv", "-o", "x", "--out-dir", "d"], "not allowed with argument"),
    (["a.csv", "--chunk-size", "-1"], "must not be negative"),
    (["a.csv", "-j", "many"], "not an integer"),
    (["dir1/a.csv", "dir2/a.csv", "--out-dir", "out"], "would both be written to"),
])
def test_usage_errors(tmp_path, args, message):
    result = run("convert", *args, cwd=tmp_path)
    assert result.returncode == 2
    assert message in result.stderr.decode()
    assert listing(tmp_path) == []


@pytest.mark.parametrize("suffix, compress", [(".gz", gzip.compress), (".bz2", bz2.compress),
                                              (".xz", lzma.compress)])
def test_compressed_inputs_are_decompressed_as_read(tmp_path, suffix, compress):
    data = CSV * 1000
    source = tmp_path / f"big.csv{suffix}"
    source.write_bytes(compress(data))
    result = run("convert", str(source), "--threads", "3")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "big.tavo").read_bytes() == pytavo.csv_to_tavo(data)
    source.write_bytes(compress(data)[:-30])
    result = run("convert", str(source))
    assert result.returncode == 1 and b"cannot read" in result.stderr
    assert listing(tmp_path) == ["big.csv" + suffix, "big.tavo"]


def test_a_reader_of_standard_output_that_goes_away_is_no_error(tmp_path):
    source = tmp_path / "in.csv"
    source.write_bytes(CSV * 300000)
    # `python -m pytavo convert in.csv -o - | head -c 100`
    child = subprocess.Popen([sys.executable, "-m", "pytavo", "convert", str(source), "-o", "-"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert len(child.stdout.read(100)) == 100
    child.stdout.close()
    assert child.wait(timeout=60) == 1
    assert child.stderr.read() == b""


def test_a_progress_bar_only_on_a_terminal(tmp_path):
    source = tmp_path / "in.csv"
    source.write_bytes(CSV * 200000)
    # Standard error is a pipe in run(); here it is a terminal.
    main, other = pty.openpty()
    fcntl.ioctl(other, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    shown = b""
    try:
        child = subprocess.Popen([sys.executable, "-m", "pytavo", "convert", str(source), "--threads", "1"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=other)
        os.close(other)
        while True:
            try:
                part = os.read(main, 65536)
            except OSError:  # every writer of the terminal is gone
                break
            if not part:
                break
            shown += part
        child.wait(timeout=120)
    finally:
        os.close(main)
    assert child.returncode == 0
    assert b"in.csv" in shown and b"B/s" in shown  # the bar's label and rate
    quiet = run("convert", str(source), "-o", str(tmp_path / "quiet.tavo"))
    assert quiet.returncode == 0 and quiet.stderr == b""


def test_info_describes_a_file(tmp_path):
    csv = b"id,name,flag\n" + b"".join(b"%d,n%d,%s\n" % (i, i, b"true" if i % 2 else b"false") for i in range(12))
    csv += b"x,,maybe\n"
    path = tmp_path / "t.tavo"
    path.write_bytes(pytavo.csv_to_tavo(csv, chunk_size=5, sample_rows=12))
    result = run("info", str(path), "-n", "3")
    assert result.returncode == 0, result.stderr
    text = result.stdout.decode()
    lines = text.splitlines()
    assert lines[0] == f"{path}: TAVO 1.0, {path.stat().st_size:,} bytes"
    assert lines[1] == "rows: 13 in 3 slices (5 x2, 3)"
    assert lines[2] == "table metadata: TableColumns=3"
    assert lines[3] == "columns: 3"
    assert lines[4].split() == ["#", "name", "type", "invalid"]
    assert [line.split() for line in lines[6:9]] == [["0", "id", "Int", "1"], ["1", "name", "String", "1"],
                                                     ["2", "flag", "Bool", "1"]]
    assert lines[9] == "first 3 rows:"
    assert [line.split() for line in lines[12:15]] == [["0", "n0", "False"], ["1", "n1", "True"],
                                                       ["2", "n2", "False"]]
    assert len(lines) == 15


def test_info_shows_invalid_cells_and_reads_standard_input():
    data = pytavo.csv_to_tavo(b"a,b\n1,x\ny,\n", sample_rows=1)
    result = run("info", "-", stdin=data)
    assert result.returncode == 0
    text = result.stdout.decode()
    assert text.startswith(f"<stdin>: TAVO 1.0, {len(data)} bytes\nrows: 2 in 1 slice (2)\n")
    assert text.splitlines()[-1].split() == [cli.INVALID, cli.INVALID]


def test_info_rejects_a_corrupted_file(tmp_path):
    path = tmp_path / "cut.tavo"
    path.write_bytes(pytavo.csv_to_tavo(CSV)[:-2])
    result = run("info", str(path))
    assert result.returncode == 1 and result.stdout == b""
    assert f"{path}: invalid TAVO file at byte ".encode() in result.stderr
