"""Tests of ``pytavo.convert_file``: the file it writes is exactly what
``csv_to_tavo`` returns for the whole document, whatever the source, the
chunk and sample sizes and the number of threads; failures raise what
``csv_to_tavo`` raises, or an ``OSError`` with the path, and leave no
temporary file and the target as it was."""

from __future__ import annotations

import gzip
import io
import os
import random
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import pytavo
from pytavo import csv_to_tavo, read_tavo
from pytavo.file_converter import partial_file_suffix

THREADS = (1, 2, max(4, os.process_cpu_count() or 1))


def listing(directory: Path) -> list[str]:
    return sorted(p.name for p in directory.iterdir())


def generated(rows: int, seed: int = 1, bad_row: int | None = None) -> bytes:
    """A table of typed columns with quoted fields holding commas, quotes and
    line breaks, CR LF and LF line ends, short and empty records, and (at
    ``bad_row``) a byte that is not UTF-8."""
    rng = random.Random(seed)
    out = [b"id,amount,flag,text\r\n"]
    for i in range(rows):
        text = rng.choice([b"plain", b'"with, comma"', b'"two\r\nlines"', b'"say ""hi"""', b"", b"x\"y"])
        if i == bad_row:
            text = b"bad\xff"
        row = b"%d,%d.%02d,%s,%s" % (i, rng.randrange(10**6), rng.randrange(100),
                                     rng.choice([b"true", b"FALSE", b""]), text)
        if rng.random() < 0.01:
            row = b"%d" % i
        out.append(row + rng.choice([b"\n", b"\r\n", b"\n\n"]))
    return b"".join(out)


def expected(document: bytes, chunk_size: int = 10000, sample_rows: int = 1000) -> bytes | str:
    try:
        return csv_to_tavo(document, chunk_size, sample_rows)
    except ValueError as e:
        return str(e)


def converted(source, target: Path, **options) -> bytes | str:
    try:
        pytavo.convert_file(source, target, **options)
    except ValueError as e:
        assert not target.exists()
        return str(e)
    return target.read_bytes()


SMALL_DOCUMENTS = [
    b"",
    b"\xef\xbb\xbf",
    b"\n\r\n",
    b"a,b",
    b"a,b\n",
    b"\xef\xbb\xbfa,b\r1,2\r",
    b'h\n"open quote at the end,\n1\n',
    b"a\n1\n2\n3\n4\n5\n6\n7\n",
    b"a,b\nx,\xff\n",
    b"a,\xff\n",
    generated(500),
    generated(500, bad_row=430),
]


@pytest.mark.parametrize("document", SMALL_DOCUMENTS, ids=range(len(SMALL_DOCUMENTS)))
@pytest.mark.parametrize("chunk_size, sample_rows", [(10000, 1000), (1, 0), (3, 1), (7, 200)])
def test_small_documents_match_csv_to_tavo(tmp_path, document, chunk_size, sample_rows):
    source = tmp_path / "in.csv"
    source.write_bytes(document)
    want = expected(document, chunk_size, sample_rows)
    for threads in THREADS:
        got = converted(source, tmp_path / "out.tavo", chunk_size=chunk_size, sample_rows=sample_rows,
                        threads=threads)
        assert got == want, threads


@pytest.fixture(scope="module")
def large() -> bytes:
    """Several megabytes: pieces of work end inside it, not only at its end."""
    return generated(250_000, seed=2)


@pytest.mark.parametrize("chunk_size, sample_rows", [(10000, 1000), (997, 30000), (5000, 2**64 - 1)])
def test_large_document_matches_csv_to_tavo(tmp_path, large, chunk_size, sample_rows):
    source = tmp_path / "in.csv"
    source.write_bytes(large)
    want = csv_to_tavo(large, chunk_size, sample_rows)
    _, columns = pytavo.convert(large, chunk_size=chunk_size, sample_rows=sample_rows, report=True)
    for threads in THREADS:
        target = tmp_path / f"out{threads}.tavo"
        summary = pytavo.convert_file(source, target, chunk_size=chunk_size, sample_rows=sample_rows,
                                      threads=threads)
        assert target.read_bytes() == want
        assert summary == pytavo.ConversionSummary(len(large), len(want), read_tavo(want).num_rows, columns)


def test_the_first_failing_record_in_document_order_is_reported(tmp_path, large):
    # Two bad records in different pieces: the later piece may fail first.
    lines = large.split(b"\n")
    for at in (len(lines) // 3, 2 * len(lines) // 3):
        lines[at] = lines[at] + b"\xfe"
    document = b"\n".join(lines)
    source = tmp_path / "in.csv"
    source.write_bytes(document)
    want = expected(document)
    assert isinstance(want, str) and want.startswith("CSV parse error: ")
    for threads in THREADS:
        assert converted(source, tmp_path / "out.tavo", threads=threads) == want
    assert listing(tmp_path) == ["in.csv"]


def test_sources_of_every_kind(tmp_path, large):
    path = tmp_path / "in.csv"
    path.write_bytes(large)
    want = csv_to_tavo(large)
    out = tmp_path / "out.tavo"

    def check(source) -> None:
        pytavo.convert_file(source, out, threads=3)
        assert out.read_bytes() == want, type(source)

    check(str(path))
    check(os.fsencode(path))
    check(path)
    with open(path, "rb", buffering=0) as f:
        check(f)
    # A buffered file that has already read ahead: what its buffer holds comes first.
    with open(path, "rb") as f:
        f.peek(1)
        check(f)
    # An open file is read from where it stands, also when a sample of every
    # row has it read twice.
    for sample_rows in (1000, 2**63):
        with open(path, "rb") as f:
            f.read(12345)
            f.peek(1)
            pytavo.convert_file(f, out, sample_rows=sample_rows)
            assert out.read_bytes() == csv_to_tavo(large[12345:], sample_rows=sample_rows)
    check(io.BytesIO(large))
    gz = tmp_path / "in.csv.gz"
    gz.write_bytes(gzip.compress(large, compresslevel=1))
    with gzip.open(gz, "rb") as f:
        check(f)

    class ReadOnly:
        """Only read(), handing out a few bytes at a time."""

        def __init__(self, data: bytes) -> None:
            self.data = memoryview(data)

        def read(self, n: int) -> bytes:
            n = min(n, 1 + len(self.data) % 1000)
            part, self.data = bytes(self.data[:n]), self.data[n:]
            return part

    check(ReadOnly(large))


def test_pipes_and_sockets_are_read_as_they_arrive(tmp_path, large):
    want = csv_to_tavo(large)
    out = tmp_path / "out.tavo"

    def feed(write, close) -> threading.Thread:
        def run() -> None:
            for at in range(0, len(large), 65536):
                write(large[at:at + 65536])
                time.sleep(0.001)
            close()
        thread = threading.Thread(target=run)
        thread.start()
        return thread

    read_fd, write_fd = os.pipe()
    with os.fdopen(read_fd, "rb") as reader, os.fdopen(write_fd, "wb") as writer:
        thread = feed(writer.write, writer.close)
        progress: list[tuple[int, int | None]] = []
        pytavo.convert_file(reader, out, threads=2, progress=lambda d, t: progress.append((d, t)))
        thread.join()
    assert out.read_bytes() == want
    assert progress and all(total is None for _, total in progress)

    # Fed by a thread of this process and with no progress callback: were the
    # interpreter lock held while the conversion waits for input, the feeder
    # could never run and this would never end.
    left, right = socket.socketpair()
    with left, right:
        thread = feed(right.sendall, lambda: right.shutdown(socket.SHUT_WR))
        pytavo.convert_file(left, out)
        thread.join()
    assert out.read_bytes() == want


def test_progress_reaches_the_total(tmp_path, large):
    source = tmp_path / "in.csv"
    source.write_bytes(large * 4)
    seen: list[tuple[int, int | None]] = []
    pytavo.convert_file(source, tmp_path / "out.tavo", threads=1,
                        progress=lambda done, total: seen.append((done, total)))
    total = len(large) * 4
    assert seen[-1] == (total, total)
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)


def test_an_exception_from_the_progress_callback_stops_the_conversion(tmp_path, large):
    source = tmp_path / "in.csv"
    source.write_bytes(large * 4)
    (tmp_path / "out.tavo").write_bytes(b"old")

    def progress(done: int, total: int | None) -> None:
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        pytavo.convert_file(source, tmp_path / "out.tavo", threads=1, progress=progress)
    assert (tmp_path / "out.tavo").read_bytes() == b"old"
    assert listing(tmp_path) == ["in.csv", "out.tavo"]


def test_io_errors_carry_the_path_and_write_nothing(tmp_path):
    source = tmp_path / "in.csv"
    source.write_bytes(b"a\n1\n")
    with pytest.raises(FileNotFoundError) as e:
        pytavo.convert_file(tmp_path / "missing.csv", tmp_path / "out.tavo")
    assert e.value.filename == str(tmp_path / "missing.csv")
    with pytest.raises(IsADirectoryError):
        pytavo.convert_file(tmp_path, tmp_path / "out.tavo")
    with pytest.raises(FileNotFoundError) as e:
        pytavo.convert_file(source, tmp_path / "no" / "dir" / "out.tavo")
    assert e.value.filename == str(tmp_path / "no" / "dir" / "out.tavo")
    with pytest.raises(IsADirectoryError) as e:
        pytavo.convert_file(source, tmp_path)
    assert e.value.filename == str(tmp_path)
    with pytest.raises(NotADirectoryError):
        pytavo.convert_file(source, source / "out.tavo")
    assert listing(tmp_path) == ["in.csv"]


@pytest.mark.parametrize("options, error", [
    ({"chunk_size": 0}, (ValueError, "chunk_size must be at least 1")),
    ({"chunk_size": -1}, (OverflowError, "chunk_size")),
    ({"threads": 0}, (ValueError, "threads must be between 1 and 1024")),
    ({"threads": 2.0}, (TypeError, "threads must be an int")),
    ({"progress": 5}, (TypeError, "progress must be callable")),
])
def test_bad_arguments(tmp_path, options, error):
    source = tmp_path / "in.csv"
    source.write_bytes(b"a\n1\n")
    kind, text = error
    with pytest.raises(kind, match=text):
        pytavo.convert_file(source, tmp_path / "out.tavo", **options)
    assert listing(tmp_path) == ["in.csv"]


def test_sources_that_cannot_be_read(tmp_path):
    with pytest.raises(TypeError, match="binary mode"):
        pytavo.convert_file(io.StringIO("a\n1\n"), tmp_path / "out.tavo")
    with pytest.raises(TypeError, match="readable binary file object"):
        pytavo.convert_file(42.0, tmp_path / "out.tavo")

    class Failing:
        def readinto(self, buffer) -> int:
            raise OSError(5, "device gone")

    with pytest.raises(OSError, match="device gone"):
        pytavo.convert_file(Failing(), tmp_path / "out.tavo")
    truncated = tmp_path / "cut.csv.gz"
    truncated.write_bytes(gzip.compress(b"a\n" + b"1\n" * 100000)[:-40])
    with gzip.open(truncated) as f, pytest.raises(EOFError):
        pytavo.convert_file(f, tmp_path / "out.tavo")
    assert listing(tmp_path) == ["cut.csv.gz"]


def test_an_existing_target_is_replaced_only_on_success(tmp_path):
    target = tmp_path / "out.tavo"
    target.write_bytes(b"old")
    bad = tmp_path / "bad.csv"
    bad.write_bytes(b"a\n\xff\n")
    with pytest.raises(ValueError, match="CSV parse error"):
        pytavo.convert_file(bad, target)
    assert target.read_bytes() == b"old"
    good = tmp_path / "good.csv"
    good.write_bytes(b"a\n1\n")
    pytavo.convert_file(good, target)
    assert target.read_bytes() == csv_to_tavo(b"a\n1\n")
    assert listing(tmp_path) == ["bad.csv", "good.csv", "out.tavo"]


def run_python(code: str, *args: str, timeout: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True,
                          text=True, timeout=timeout)


def test_a_full_disk_fails_cleanly(tmp_path, large):
    source = tmp_path / "in.csv"
    source.write_bytes(large)
    target = tmp_path / "out.tavo"
    target.write_bytes(b"old")
    # A file-size limit stands in for a full disk: writes past it fail (EFBIG).
    result = run_python("""
        import resource, sys, pytavo
        resource.setrlimit(resource.RLIMIT_FSIZE, (1_000_000, 1_000_000))
        try:
            pytavo.convert_file(sys.argv[1], sys.argv[2], threads=4)
        except OSError as e:
            print(type(e).__name__, e.errno, e.filename)
        """, str(source), str(target))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["OSError", "27", str(target)]
    assert target.read_bytes() == b"old"
    assert listing(tmp_path) == ["in.csv", "out.tavo"]


def test_ctrl_c_stops_a_conversion_promptly(tmp_path):
    target = tmp_path / "out.tavo"
    # The source is a pipe that never ends: only the interruption stops it.
    # The child takes Ctrl-C as an interactive program does, even where this
    # run inherited SIGINT ignored (a job started in the background, nohup),
    # which the interpreter would otherwise keep.
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import signal, sys, time, pytavo
        signal.signal(signal.SIGINT, signal.default_int_handler)
        print("ready", flush=True)
        try:
            pytavo.convert_file(sys.stdin.buffer, sys.argv[1], threads=2)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
        """), str(target)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        child.stdin.write("a,b\n" + "1,2\n" * 100000)
        child.stdin.flush()
        time.sleep(0.3)
        # Mid-conversion the output is an unnamed file, or (where the file
        # system refuses one) a hidden partial file: never the target.
        assert not target.exists() and all(p.name.endswith(partial_file_suffix) for p in tmp_path.iterdir())
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().split()
        assert line[0] == "interrupted"
        # The input never ends, so only the interruption can have stopped it;
        # the bound is loose for loaded machines.
        assert float(line[1]) - sent < 5
        child.stdin.close()
        assert child.wait(timeout=10) == 0
    finally:
        child.kill()
    assert listing(tmp_path) == []


def test_a_source_that_shrinks_or_grows_while_read(tmp_path, large):
    source = tmp_path / "in.csv"
    target = tmp_path / "out.tavo"
    for change in ("shrink", "grow"):
        source.write_bytes(large * 3)

        def progress(done: int, total: int | None, change=change) -> None:
            with open(source, "r+b") as f:
                if change == "shrink":
                    f.truncate(len(large))
                else:
                    f.seek(0, os.SEEK_END)
                    f.write(b"1,2,true,more\n" * 1000)

        try:
            summary = pytavo.convert_file(source, target, threads=2, progress=progress)
        except ValueError:
            assert not target.exists()  # cut inside a multi-byte character, say
            continue
        table = read_tavo(target.read_bytes())
        assert table.num_rows == summary.rows
        assert summary.bytes_read >= len(large)


def test_memory_does_not_grow_with_the_file(tmp_path):
    # About 300 MB of CSV, made in the child from one block of rows.
    result = run_python("""
        import resource, sys, pytavo
        block = b"".join(b"%d,%d.25,true,word%d,\\"quoted, text\\"\\n" % (i, i * 7, i % 100)
                         for i in range(100000))
        with open(sys.argv[1], "wb") as f:
            f.write(b"a,b,c,d,e\\n")
            for _ in range(80):
                f.write(block)
        del block
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        summary = pytavo.convert_file(sys.argv[1], sys.argv[2], threads=4)
        # Types inferred from every row: a file is read twice rather than held.
        pytavo.convert_file(sys.argv[1], sys.argv[2], threads=4, sample_rows=2**63)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(summary.bytes_read, (after - before) // 1024)
        """, str(tmp_path / "big.csv"), str(tmp_path / "big.tavo"), timeout=300)
    assert result.returncode == 0, result.stderr
    size, grown_mb = map(int, result.stdout.split())
    assert size > 250_000_000
    # A few chunks per thread, whatever the file's size.
    assert grown_mb < 200, grown_mb
