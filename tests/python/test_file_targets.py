"""Tests of where ``pytavo.convert_file`` writes: never over its own input,
through symbolic links to the file they name, under names as long as the file
system takes, and, while it writes, to a file that nobody sees and that a
killed process does not leave behind (on Linux, an unnamed file; elsewhere,
and where the file system refuses one, a hidden file that is removed on any
failure)."""

from __future__ import annotations

import errno
import gzip
import os
import re
import signal
import stat
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import pytavo
from pytavo import csv_to_tavo, file_converter
from pytavo.file_converter import partial_file_suffix

DOCUMENT = b"id,name\n" + b"".join(b"%d,name %d\n" % (i, i) for i in range(2000))


def listing(directory: Path) -> list[str]:
    return sorted(p.name for p in directory.iterdir())


def all_files(directory: Path) -> list[str]:
    return sorted(str(p.relative_to(directory)) for p in directory.rglob("*"))


@pytest.fixture(params=["unnamed", "named"])
def output_kind(request, monkeypatch) -> str:
    """Runs a test with each kind of file the output is written to: the
    unnamed file where the system has one, and the hidden named file that is
    used where the file system refuses unnamed files."""
    if request.param == "named":
        monkeypatch.setattr(file_converter, "_unnamed_files", False)
    return request.param


def unnamed_files_work(directory: Path) -> bool:
    try:
        fd = os.open(directory, os.O_TMPFILE | os.O_WRONLY, 0o600)
    except (AttributeError, OSError):
        return False
    os.close(fd)
    return True


def seen_while_converting(source: Path, target: Path, **options) -> list[list[str]]:
    """Converts ``source`` in chunks of 100 records, and returns what the target's directory held each
    time the progress callback ran (the last time, the output is complete but
    not yet in place)."""
    seen: list[list[str]] = []
    pytavo.convert_file(source, target, threads=2, chunk_size=100,
                        progress=lambda done, total: seen.append(listing(target.parent)), **options)
    assert seen
    return seen


# --------------------------------------------------------------------------
# The output never replaces the input


@pytest.mark.parametrize("case", ["same path", "relative path", "hard link", "symbolic link as target",
                                  "symbolic link as source", "open file", "unbuffered open file",
                                  "/proc/self/fd", "compressed file"])
def test_a_target_that_is_the_source_is_refused(tmp_path, monkeypatch, case):
    source = tmp_path / "in.csv"
    source.write_bytes(DOCUMENT)
    gz = tmp_path / "in.csv.gz"
    gz.write_bytes(gzip.compress(DOCUMENT, mtime=0))
    opened = []

    def opened_file(path: Path, **options):
        f = open(path, "rb", **options)  # noqa: SIM115 - closed below
        opened.append(f)
        return f

    given, target = str(source), str(source)
    if case == "relative path":
        monkeypatch.chdir(tmp_path)
        target = "in.csv"
    elif case == "hard link":
        target = str(tmp_path / "hard.tavo")
        os.link(source, target)
    elif case == "symbolic link as target":
        target = str(tmp_path / "link.tavo")
        os.symlink("in.csv", target)
    elif case == "symbolic link as source":
        given = str(tmp_path / "link.csv")
        os.symlink(source, given)
    elif case == "open file":
        given = opened_file(source)
    elif case == "unbuffered open file":
        given = opened_file(source, buffering=0)
    elif case == "/proc/self/fd":
        target = f"/proc/self/fd/{opened_file(source).fileno()}"
    elif case == "compressed file":
        given, target = gzip.open(opened_file(gz)), str(gz)  # noqa: SIM115 - closed below
        opened.insert(0, given)  # closed before the file under it
    before = listing(tmp_path)
    try:
        with pytest.raises(ValueError, match=re.escape(f"{target}: the output would overwrite the input")):
            pytavo.convert_file(given, target)
    finally:
        for f in opened:
            f.close()
    assert source.read_bytes() == DOCUMENT
    assert gz.read_bytes() == gzip.compress(DOCUMENT, mtime=0)
    assert listing(tmp_path) == before


def test_standard_input_read_from_the_target_is_refused(tmp_path):
    # `... < out.tavo` with out.tavo as the target: the child reads its input
    # from the very file it was told to write.
    source = tmp_path / "in.csv"
    source.write_bytes(DOCUMENT)
    with open(source, "rb") as stdin:
        result = subprocess.run(
            [sys.executable, "-c", "import sys, pytavo; pytavo.convert_file(sys.stdin.buffer, sys.argv[1])",
             str(source)], stdin=stdin, capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert f"ValueError: {source}: the output would overwrite the input" in result.stderr
    assert source.read_bytes() == DOCUMENT


# --------------------------------------------------------------------------
# Names as long as the file system allows


@pytest.mark.parametrize("name", ["n" * 226 + ".tavo", "n" * 250 + ".tavo", "\u00e9" * 125 + ".tavo"],
                         ids=["231 bytes", "255 bytes", "255 bytes of two-byte characters"])
def test_target_names_up_to_the_longest_the_file_system_takes(tmp_path, output_kind, name):
    source = tmp_path / "in.csv"
    source.write_bytes(DOCUMENT)
    target = tmp_path / name
    # Once new, once replacing the file: the unnamed file then takes a
    # temporary name before the rename, as the named file always does.
    for _ in range(2):
        seen = seen_while_converting(source, target)
        assert target.read_bytes() == csv_to_tavo(DOCUMENT, 100)
        assert listing(tmp_path) == sorted(["in.csv", name])
        others = {n for names in seen for n in names} - {"in.csv", name}
        if output_kind == "named":
            assert len(others) == 1
            partial = others.pop()
            assert partial.endswith(partial_file_suffix) and len(os.fsencode(partial)) <= 255
        else:
            assert others == set()


def test_a_target_name_longer_than_the_file_system_takes(tmp_path, output_kind):
    source = tmp_path / "in.csv"
    source.write_bytes(DOCUMENT)
    target = tmp_path / ("n" * 251 + ".tavo")
    with pytest.raises(OSError) as e:
        pytavo.convert_file(source, target)
    assert e.value.errno == errno.ENAMETOOLONG
    assert e.value.filename == str(target)
    assert listing(tmp_path) == ["in.csv"]


# --------------------------------------------------------------------------
# The file written: hidden until complete, with the usual mode


@pytest.mark.parametrize("existing", [False, True], ids=["new", "replacing a file"])
def test_the_output_is_hidden_until_complete(tmp_path, output_kind, existing):
    source = tmp_path / "in.csv"
    source.write_bytes(DOCUMENT * 20)
    target = tmp_path / "out.tavo"
    if existing:
        target.write_bytes(b"old")
        target.chmod(0o600)
    names = ["in.csv", "out.tavo"] if existing else ["in.csv"]
    mask = os.umask(0o027)
    try:
        seen = seen_while_converting(source, target)
    finally:
        os.umask(mask)
    if output_kind == "named" or not unnamed_files_work(tmp_path):
        assert all(len(s) == len(names) + 1 and s[0].endswith(partial_file_suffix) for s in seen), seen
    else:
        assert all(s == names for s in seen), seen
    assert target.read_bytes() == csv_to_tavo(DOCUMENT * 20, 100)
    assert listing(tmp_path) == ["in.csv", "out.tavo"]
    # A new file's mode, whichever way it was made and whatever it replaced.
    assert stat.S_IMODE(target.stat().st_mode) == 0o640


def test_a_failure_leaves_nothing_and_the_target_as_it_was(tmp_path, output_kind):
    bad = tmp_path / "bad.csv"
    bad.write_bytes(DOCUMENT + b"1,\xff\n")
    target = tmp_path / "out.tavo"
    with pytest.raises(ValueError, match="CSV parse error"):
        pytavo.convert_file(bad, target, chunk_size=100)
    assert listing(tmp_path) == ["bad.csv"]
    target.write_bytes(b"old")
    with pytest.raises(ValueError, match="CSV parse error"):
        pytavo.convert_file(bad, target, chunk_size=100)
    assert listing(tmp_path) == ["bad.csv", "out.tavo"]
    assert target.read_bytes() == b"old"


def output_of(pid: int, directory: Path) -> int | None:
    """The size of the file process ``pid`` has open in ``directory``, if any."""
    prefix = os.path.realpath(directory) + os.sep
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(prefix):
                return os.stat(f"/proc/{pid}/fd/{fd}").st_size
        except OSError:
            continue
    return None


@pytest.mark.parametrize("signal_number", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_a_process_killed_mid_conversion_leaves_nothing(tmp_path, signal_number):
    if not unnamed_files_work(tmp_path):
        pytest.skip(f"the file system of {tmp_path} has no unnamed files (O_TMPFILE)")
    target = tmp_path / "out.tavo"
    target.write_bytes(b"old")
    # The source is a pipe that stays open: the conversion is still running,
    # with part of its output written, when the signal comes.
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import signal, sys, pytavo
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        print("ready", flush=True)
        pytavo.convert_file(sys.stdin.buffer, sys.argv[1], threads=2, chunk_size=1000)
        """), str(target)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"ready\n"
        child.stdin.write(DOCUMENT * 50)
        child.stdin.flush()
        deadline = time.monotonic() + 30
        while not output_of(child.pid, tmp_path):
            assert time.monotonic() < deadline, "the child never wrote its output"
            assert child.poll() is None
            time.sleep(0.05)
        assert listing(tmp_path) == ["out.tavo"]
        child.send_signal(signal_number)
        assert child.wait(timeout=30) == -signal_number
    finally:
        child.kill()
        child.wait()
        child.stdin.close()
        child.stdout.close()
    assert listing(tmp_path) == ["out.tavo"]
    assert target.read_bytes() == b"old"


# --------------------------------------------------------------------------
# Symbolic links: the file they name is written, and they stay links


@pytest.mark.parametrize("case", ["relative link", "link into another directory", "chain of links",
                                  "link to nothing", "link to nothing in another directory"])
def test_a_symbolic_link_target_writes_the_file_it_names(tmp_path, output_kind, case):
    here, there = tmp_path / "here", tmp_path / "there"
    here.mkdir()
    there.mkdir()
    source = tmp_path / "in.csv"
    source.write_bytes(DOCUMENT)
    link = here / "out.tavo"
    links = {"relative link": [(link, "real.tavo")],
             "link into another directory": [(link, str(there / "real.tavo"))],
             "chain of links": [(link, "middle.tavo"), (here / "middle.tavo", "../there/real.tavo")],
             "link to nothing": [(link, "real.tavo")],
             "link to nothing in another directory": [(link, "../there/real.tavo")]}[case]
    for path, points_to in links:
        os.symlink(points_to, path)
    real = Path(os.path.realpath(link))
    assert real.parent in (here, there) and real.name == "real.tavo"
    if "nothing" not in case:
        real.write_bytes(b"old")
    before = all_files(tmp_path)

    # A failure leaves everything as it was ...
    bad = tmp_path / "bad.csv"
    bad.write_bytes(b"a\n\xff\n")
    with pytest.raises(ValueError, match="CSV parse error"):
        pytavo.convert_file(bad, link)
    bad.unlink()
    assert all_files(tmp_path) == before
    # ... and a success writes the file the links name, and only that.
    pytavo.convert_file(source, link)
    assert real.read_bytes() == csv_to_tavo(DOCUMENT)
    assert all_files(tmp_path) == sorted(set(before) | {str(real.relative_to(tmp_path))})
    for path, points_to in links:
        assert path.is_symlink() and os.readlink(path) == points_to


def test_a_loop_of_symbolic_links_is_a_clear_error(tmp_path, output_kind):
    source = tmp_path / "in.csv"
    source.write_bytes(DOCUMENT)
    os.symlink("b.tavo", tmp_path / "a.tavo")
    os.symlink("a.tavo", tmp_path / "b.tavo")
    with pytest.raises(OSError) as e:
        pytavo.convert_file(source, tmp_path / "a.tavo")
    assert e.value.errno == errno.ELOOP
    assert e.value.filename == str(tmp_path / "a.tavo")
    assert "Too many levels of symbolic links" in str(e.value)
    assert listing(tmp_path) == ["a.tavo", "b.tavo", "in.csv"]
    assert os.readlink(tmp_path / "a.tavo") == "b.tavo"
