"""Tests of how ``convert_file`` writes its output and how many threads it
takes: every thread count and each way of writing (a new file, whose room on
the disk is reserved ahead and given back at the end; a pipe, written in
order) gives csv_to_tavo's bytes; a failure late in a large input, while other
workers are still converting and the writer is writing, leaves the target as
it was and nothing beside it; the default thread count leaves a CPU to each of
the threads that read and write."""

from __future__ import annotations

import os
import threading
from pathlib import Path

import pytest

import pytavo
import pytavo.file_converter as file_converter
from pytavo import csv_to_tavo
from pytavo.file_converter import _default_threads, convert_to_descriptor

CPUS = os.process_cpu_count() or 1


def table(rows: int, bad_row: int | None = None) -> bytes:
    """Typed columns, quoted fields with commas and line breaks; at
    ``bad_row`` a byte that is not UTF-8."""
    out = [b"id,amount,flag,text\n"]
    for i in range(rows):
        text = b'"a, ""quoted""\nfield"' if i % 7 == 0 else b"plain%d" % (i % 13)
        if i == bad_row:
            text = b"bad\xff"
        out.append(b"%d,%d.%02d,%s,%s\n" % (i, i * 37 % 100_000, i % 100, b"true" if i % 3 else b"false", text))
    return b"".join(out)


@pytest.fixture(scope="module")
def document() -> bytes:
    """About 12 MB: several pieces of work, on every thread."""
    return table(250_000)


@pytest.fixture(scope="module")
def want(document: bytes) -> bytes:
    return csv_to_tavo(document)


def test_every_thread_count_writes_csv_to_tavos_bytes(tmp_path: Path, document: bytes, want: bytes) -> None:
    source = tmp_path / "in.csv"
    source.write_bytes(document)
    for threads in sorted({1, 2, 3, CPUS, 2 * CPUS}):
        target = tmp_path / "out.tavo"
        summary = pytavo.convert_file(source, target, threads=threads, durable=False)
        assert target.read_bytes() == want, threads
        assert summary.bytes_written == len(want)
        # The room reserved ahead of the writing is given back: the file holds
        # no more blocks than its bytes need (a reservation step is 64 MiB).
        assert target.stat().st_blocks * 512 < len(want) + (1 << 20)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv", "out.tavo"]


def test_a_pipe_and_a_descriptor_get_the_same_bytes(tmp_path: Path, document: bytes, want: bytes) -> None:
    source = tmp_path / "in.csv"
    source.write_bytes(document)
    # A pipe: written in order, as it is read.
    read_end, write_end = os.pipe()
    received: list[bytes] = []

    def drain() -> None:
        with os.fdopen(read_end, "rb") as pipe:
            received.append(pipe.read())

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        convert_to_descriptor(source, write_end, threads=CPUS)
    finally:
        os.close(write_end)
        reader.join()
    assert received == [want]
    # A new file given as a descriptor: reserved ahead, given back, and left
    # at its end, as if written in order.
    fd = os.open(tmp_path / "out.tavo", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        convert_to_descriptor(source, fd, threads=CPUS)
        assert os.lseek(fd, 0, os.SEEK_CUR) == len(want)
        assert os.fstat(fd).st_blocks * 512 < len(want) + (1 << 20)
    finally:
        os.close(fd)
    assert (tmp_path / "out.tavo").read_bytes() == want
    # A file with content: the output follows it.
    with open(tmp_path / "appended.tavo", "wb") as f:
        f.write(b"old")
        f.flush()
        convert_to_descriptor(source, f.fileno(), threads=CPUS)
    assert (tmp_path / "appended.tavo").read_bytes() == b"old" + want


@pytest.mark.parametrize("unnamed", [True, False], ids=["unnamed temporary", "named temporary"])
def test_a_failure_late_in_a_large_input_leaves_the_target_as_it_was(
        tmp_path: Path, monkeypatch: pytest.MonkeyPatch, unnamed: bool) -> None:
    if unnamed and not file_converter._unnamed_files:
        pytest.skip("no unnamed files on this system")
    monkeypatch.setattr(file_converter, "_unnamed_files", unnamed)
    # About 40 MB with one bad record near the end: by then every worker has
    # pieces in hand and the writer has written most of the file.
    rows = 800_000
    document = table(rows, bad_row=rows - 2000)
    with pytest.raises(ValueError) as in_memory:
        csv_to_tavo(document)
    source = tmp_path / "in.csv"
    source.write_bytes(document)
    target = tmp_path / "out.tavo"
    target.write_bytes(b"old")
    for threads in sorted({1, CPUS, 2 * CPUS}):
        with pytest.raises(ValueError) as streamed:
            pytavo.convert_file(source, target, threads=threads)
        assert str(streamed.value) == str(in_memory.value), threads
        assert target.read_bytes() == b"old"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv", "out.tavo"]


def test_the_default_leaves_a_cpu_to_the_reading_and_writing() -> None:
    def busy(workers: int) -> int:
        # The workers, the reader, the writer and the input threads (one per
        # four workers, one to three).
        return workers + 2 + min(3, max(1, workers // 4))

    for cpus in range(1, 129):
        workers = _default_threads(cpus)
        assert 1 <= workers <= min(cpus, 12), cpus
        if cpus <= 4:
            assert workers == cpus
        else:
            # Never fewer than four; more only while every thread has a CPU.
            assert workers == 4 or busy(workers) <= cpus, cpus
            assert busy(workers + 1) > cpus or workers == 12, cpus
    assert _default_threads() == _default_threads(CPUS)
