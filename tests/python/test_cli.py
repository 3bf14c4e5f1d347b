"""Tests of the command line, ``python -m pytavo convert|info`` and the
``pytavo`` console script, run as a user runs them: in a child process of the
interpreter the package is installed in."""

from __future__ import annotations

import bz2
import errno
import fcntl
import gzip
import lzma
import os
import pty
import signal
import stat
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path
from typing import Any

import pytest

import pytavo
from pytavo import cli, read_tavo

CSV = b"id,name,score\n1,alpha,1.5\n2,beta,x\n3,,2.5\n"
BAD_UTF8 = b"a,b\nx,\xff\n"


MODULE = [sys.executable, "-m", "pytavo"]
#: The console script `pip install .` puts beside the interpreter.
SCRIPT = [str(Path(sys.executable).with_name("pytavo"))]


def run(*args: str, stdin: bytes = b"", cwd: Path | None = None, command: list[str] = MODULE,
        stdout: Any = subprocess.PIPE) -> subprocess.CompletedProcess:
    return subprocess.run([*command, *args], input=stdin, stdout=stdout, stderr=subprocess.PIPE,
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
    for line, source in zip(lines, inputs[:2], strict=True):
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


EMPTY_NOTE = "empty input: wrote a table with no columns"


@pytest.mark.parametrize("data", [b"", b"\xef\xbb\xbf", b"\n\r\n"])
def test_an_empty_input_is_said_on_standard_error(tmp_path, data):
    source = tmp_path / "empty.csv"
    source.write_bytes(data)
    result = run("convert", str(source))
    assert result.returncode == 0
    assert result.stderr.decode() == f"python -m pytavo: {source}: {EMPTY_NOTE}\n"
    written = (tmp_path / "empty.tavo").read_bytes()
    assert written == pytavo.csv_to_tavo(data) and read_tavo(written).num_columns == 0
    result = run("convert", "-", stdin=data)
    assert result.returncode == 0 and result.stdout == written
    assert result.stderr.decode() == f"python -m pytavo: <stdin>: {EMPTY_NOTE}\n"


def test_only_inputs_with_no_columns_get_the_note(tmp_path):
    # A header alone (even of one empty name) makes a column, and no rows.
    names = {"empty.csv": b"", "header.csv": b"a,b\n", "blank-name.csv": b'""\n', "rows.csv": CSV}
    for name, data in names.items():
        (tmp_path / name).write_bytes(data)
    out_dir = tmp_path / "out"
    result = run("convert", *(str(tmp_path / n) for n in names), "--out-dir", str(out_dir), "-j", "2")
    assert result.returncode == 0
    assert result.stderr.decode() == f"python -m pytavo: {tmp_path / 'empty.csv'}: {EMPTY_NOTE}\n"
    assert [read_tavo((out_dir / n.replace(".csv", ".tavo")).read_bytes()).num_columns for n in names] == [0, 2, 1, 3]


# Invalid UTF-8 at row 200,000, far past the first slices written.
LATE_FAILURE = b"id,name\n" + b"".join(b"%d,name%d\n" % (i, i) for i in range(200000)) + b"200000,\xff\n"


@pytest.mark.parametrize("append", [False, True])
@pytest.mark.parametrize("before", [b"", b"written earlier\n"])
def test_a_failure_cuts_a_redirected_standard_output_back(tmp_path, append, before):
    # `pytavo convert - > out.tavo`, `... >> out.tavo`, `{ printf ...; pytavo convert -; } > out.tavo`
    path = tmp_path / "out.tavo"
    path.write_bytes(before)
    with open(path, "ab" if append else "r+b") as out:
        out.seek(0, os.SEEK_END)
        result = run("convert", "-", "--chunk-size", "1000", stdin=LATE_FAILURE, stdout=out)
        assert result.returncode == 1
        assert b"record 200001 (line 200002, field: 1, byte: " in result.stderr and b"invalid utf-8" in result.stderr
        # What the file held before stays; nothing of the failed conversion does.
        assert path.read_bytes() == before
        assert os.lseek(out.fileno(), 0, os.SEEK_CUR) == len(before)
        # The next writer continues from there, with no hole.
        result = run("convert", "-", stdin=CSV, stdout=out)
        assert result.returncode == 0
    assert path.read_bytes() == before + pytavo.csv_to_tavo(CSV)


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
    result = run("convert", str(inputs[0]), "-o", str(tmp_path / "no" / "such" / "dir.tavo"))
    assert result.returncode == 1 and b"cannot write" in result.stderr


@pytest.mark.parametrize("args, message", [
    (["convert", "a.csv", "b.csv", "-o", "x.tavo"], "-o/--output takes a single input"),
    (["convert", "-", "a.csv"], "'-' (standard input) must be the only input"),
    (["convert", "-", "--out-dir", "d"], "--out-dir cannot name the output of '-'"),
    (["convert", "a.csv", "-o", "x", "--out-dir", "d"], "not allowed with argument"),
    (["convert", "a.csv", "--chunk-size", "-1"], "must not be negative"),
    (["convert", "a.csv", "--chunk-size", "0"], "--chunk-size: must be at least 1"),
    (["convert", "a.csv", "--chunk-size", str(2**64)], "--chunk-size: must be at most 18446744073709551615"),
    (["convert", "a.csv", "--sample-rows", str(2**64)], "--sample-rows: must be at most"),
    (["convert", "a.csv", "--threads", "0"], "--threads: must be at least 1"),
    (["convert", "a.csv", "--threads", "1025"], "--threads: must be at most 1024"),
    (["convert", "a.csv", "-j", "many"], "not an integer"),
    (["convert", "dir1/a.csv", "dir2/a.csv", "--out-dir", "out"], "would both be written to"),
    (["convert", "a.csv", "--frobnicate"], "unrecognized arguments"),
    (["convert"], "the following arguments are required: IN"),
    (["info", "t.tavo", "-n", "-1"], "must not be negative"),
    (["transmogrify"], "invalid choice"),
    ([], "the following arguments are required: COMMAND"),
])
def test_usage_errors_exit_2(tmp_path, args, message):
    (tmp_path / "a.csv").write_bytes(CSV)
    result = run(*args, cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr.decode()
    assert listing(tmp_path) == ["a.csv"]


def test_the_console_script_names_itself(tmp_path):
    source = tmp_path / "in.csv"
    source.write_bytes(CSV)
    assert os.access(SCRIPT[0], os.X_OK), f"no console script {SCRIPT[0]}: `pip install .` puts it there"
    result = run("convert", str(source), command=SCRIPT)
    assert result.returncode == 0, result.stderr
    out = tmp_path / "in.tavo"
    assert out.read_bytes() == pytavo.csv_to_tavo(CSV)
    info = run("info", str(out), command=SCRIPT)
    assert info.returncode == 0 and info.stdout.startswith(f"{out}: TAVO 1.0, ".encode())
    # Each way of running it names itself as it was called, in errors and usage.
    for command, prog in [(SCRIPT, "pytavo"), (MODULE, "python -m pytavo")]:
        missing = run("convert", str(tmp_path / "missing.csv"), command=command)
        assert missing.returncode == 1
        assert missing.stderr.decode().startswith(f"{prog}: error: {tmp_path / 'missing.csv'}: cannot read: ")
        usage = run("convert", "a.csv", "--threads", "0", command=command)
        assert usage.returncode == 2
        assert usage.stderr.decode().startswith(f"usage: {prog} convert ")
        assert f"\n{prog} convert: error: argument --threads: " in usage.stderr.decode()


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


def _descendants(pid: int) -> list[int]:
    """The child processes of ``pid``, from any of its threads."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            found += [int(c) for c in Path(f"/proc/{pid}/task/{task}/children").read_text().split()]
        except OSError:
            pass
    return found


def _writes_into(pid: int, directory: Path) -> bool:
    """Whether the process holds a file in ``directory`` open (its temporary output)."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(f"{directory}/"):
                return True
        except OSError:
            pass
    return False


def _wait_until(condition, what: str, seconds: float = 60) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting until {what}"
        time.sleep(0.02)


def _gone(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def _open_fifo_writer(path: Path) -> Any:
    """The writing end of a named pipe, once a reader has opened it."""
    deadline = time.monotonic() + 60
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:  # ENXIO: no reader yet
                raise
            assert time.monotonic() < deadline, f"nothing opened {path} to read it"
            time.sleep(0.02)
            continue
        os.set_blocking(fd, True)
        return open(fd, "wb")


@pytest.mark.parametrize("signum, jobs, to_group, status", [
    (signal.SIGINT, 1, False, 130),
    (signal.SIGTERM, 1, False, 143),
    (signal.SIGINT, 2, True, 130),  # Ctrl-C: the terminal signals the whole process group
    (signal.SIGINT, 2, False, 130),  # kill -INT PID: the workers are stopped all the same
    (signal.SIGTERM, 2, False, 143),  # kill PID: only the main process is told
])
def test_interrupted_conversions_exit_by_signal_and_leave_nothing(tmp_path, signum, jobs, to_group, status):
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    data = CSV * 1000
    if jobs == 1:
        # Reading a pipe that stays open: the conversion waits for more.
        child = subprocess.Popen([*MODULE, "convert", "-", "-o", str(out_dir / "x.tavo")], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        writers = [child.stdin]
    else:
        fifos = [tmp_path / f"in{i}.csv" for i in range(jobs)]
        for fifo in fifos:
            os.mkfifo(fifo)
        child = subprocess.Popen([*MODULE, "convert", *map(str, fifos), "--out-dir", str(out_dir), "-j", str(jobs)],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 start_new_session=True)
        writers = []
    converting: list[int] = []
    try:
        writers += [_open_fifo_writer(fifo) for fifo in fifos] if jobs > 1 else []
        for writer in writers:
            writer.write(data)
            writer.flush()

        def busy() -> list[int]:
            pids = [child.pid] if jobs == 1 else _descendants(child.pid)
            return [pid for pid in pids if _writes_into(pid, out_dir)]

        _wait_until(lambda: len(busy()) == jobs, "each conversion writes its output")
        converting = busy()
        if to_group:
            os.killpg(child.pid, signum)
        else:
            child.send_signal(signum)
        assert child.wait(timeout=60) == status
        err = child.stderr.read()
        assert b"Traceback" not in err, err.decode()
        assert listing(out_dir) == []
        for pid in converting:
            _wait_until(lambda: _gone(pid), f"process {pid} is gone", 10)  # noqa: B023 - waited for here
    finally:
        for pid in {child.pid, *converting}:
            if not _gone(pid):
                os.kill(pid, signal.SIGKILL)
        child.wait()
        for writer in writers:
            try:
                writer.close()
            except BrokenPipeError:
                pass
