"""Every code block of README.md, run as a reader would run it.

Sybil finds the blocks. Python blocks run top to bottom in one namespace (as
``__main__``), so a block may use the data of an earlier one, but each must
import the modules it uses: the modules are taken out of the namespace
before each block. Bash blocks run with ``bash -e -o pipefail``. All run in
one temporary working directory that stands for the checkout: it holds the
files the README names, made from examples/sample.csv, and an empty folder
for each of the checkout's source folders, which no block may write into.
Read from there as a reader in a checkout would:

- ``.venv/bin/`` is the bin folder of the interpreter running the tests, and
  that folder is first on PATH, as after ``source .venv/bin/activate``;
- ``bash scripts/...`` is the checkout's script, with TAVO_VENV set to this
  interpreter's environment (so scripts/convert.sh uses the package under
  test);
- in the Dask example, the scheduler's address is a local cluster's and
  ``/shared/`` a folder of the working directory (see SUBSTITUTIONS).

A block that cannot run inside a test (the set-up commands, the runs of the
test suite itself, a signature) is preceded in the README by
``<!-- skip: next "reason" -->``; test_every_block_is_run_or_says_why checks
that each such comment gives its reason and that no block goes unparsed. The
examples that use the console script ``pytavo`` need it installed (by ``pip
install .``).
"""

from __future__ import annotations

import ast
import gzip
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from types import ModuleType

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
SAMPLE = ROOT / "examples" / "sample.csv"
BIN = Path(os.path.abspath(sys.executable)).parent
RUNNABLE = ("python", "bash")
# Folders of the checkout, empty in the working directory.
SOURCE_FOLDERS = ("bench", "fuzz", "python", "scripts", "src", "tavo", "tests")

# The README uses third-party libraries (polars, pyarrow, duckdb, Dask), which
# the sanitized run does not install.
pytestmark = pytest.mark.interop

try:
    from sybil import Document
    from sybil.evaluators.skip import Skipper
    from sybil.parsers.markdown import CodeBlockParser, SkipParser
except ImportError as e:  # the test extra installs sybil; its absence fails below
    SYBIL_MISSING: ImportError | None = e
else:
    SYBIL_MISSING = None


class Run:
    """What the blocks run against: set up by the ``workdir`` fixture."""

    workdir: Path | None = None
    substitutions: dict[str, str] = {}


def substitute(source: str) -> str:
    for old, new in Run.substitutions.items():
        source = source.replace(old, new)
    return source


def run_python(example) -> None:
    source = substitute(str(example.parsed))
    code = compile("\n" * (example.line + example.parsed.line_offset) + source, str(README), "exec",
                   dont_inherit=True)
    for name, value in list(example.namespace.items()):
        if isinstance(value, ModuleType):
            del example.namespace[name]
    # `convert_file(sys.stdin.buffer, ...)` reads what a pipe would bring.
    saved_stdin = sys.stdin
    with open(Run.workdir / "orders.csv") as stdin:
        sys.stdin = stdin
        try:
            exec(code, example.namespace)
        finally:
            sys.stdin = saved_stdin
            example.namespace.pop("__builtins__", None)


def run_bash(example) -> None:
    script = substitute(str(example.parsed))
    script = script.replace(".venv/bin/", f"{BIN}/")
    script = re.sub(r"\bbash scripts/", f"bash {ROOT}/scripts/", script)
    # scripts/convert.sh then uses the environment under test as `.venv`, and
    # rebuilds nothing when the package installed there is the checkout's.
    env = {k: v for k, v in os.environ.items() if k != "TAVO_FORCE_INSTALL"}
    env.update(PATH=f"{BIN}{os.pathsep}{env.get('PATH', '')}", TAVO_VENV=sys.prefix)
    result = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=Run.workdir, env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, (
        f"README.md line {example.line}: exit status {result.returncode}\n"
        f"--- script\n{script}\n--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}")


def parse_readme():
    """(runnable examples, [(skip directive, the block it leaves out)], document)."""
    if SYBIL_MISSING is not None:
        return [], [], None
    document = Document.parse(str(README), CodeBlockParser("python", run_python),
                              CodeBlockParser("bash", run_bash), SkipParser())
    document.namespace["__name__"] = "__main__"
    examples = list(document)
    runnable, left_out = [], []
    i = 0
    while i < len(examples):
        example = examples[i]
        if isinstance(example.region.evaluator, Skipper):
            following = examples[i + 1] if i + 1 < len(examples) else None
            left_out.append((example, following))
            i += 2
        else:
            runnable.append(example)
            i += 1
    return runnable, left_out, document


RUNNABLE_EXAMPLES, LEFT_OUT, DOCUMENT = parse_readme()


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """A folder with every file the README's blocks name, then removed."""
    work = tmp_path_factory.mktemp("readme")
    data = SAMPLE.read_bytes()
    for name in ("examples/sample.csv", "orders.csv", "data/orders.csv", "data/returns.csv",
                 "shared/data/orders.csv", "shared/data/returns.csv"):
        (work / name).parent.mkdir(parents=True, exist_ok=True)
        (work / name).write_bytes(data)
    for name in ("orders.csv.gz", "big.csv.gz"):
        (work / name).write_bytes(gzip.compress(data))
    for name in SOURCE_FOLDERS:
        (work / name).mkdir()
    Run.workdir, Run.substitutions = work, {'"/shared/': f'"{work}/shared/'}
    yield work
    if DOCUMENT is not None:  # let go of the blocks' tables and files
        DOCUMENT.namespace.clear()
        DOCUMENT.namespace["__name__"] = "__main__"
    Run.workdir, Run.substitutions = None, {}
    shutil.rmtree(work)


@pytest.fixture(scope="module")
def dask_scheduler(workdir):
    """A local cluster standing in for the README's "scheduler-host:8786"."""
    from dask.distributed import LocalCluster

    with LocalCluster(n_workers=1, threads_per_worker=2, processes=False, dashboard_address=None) as cluster:
        Run.substitutions["scheduler-host:8786"] = cluster.scheduler_address
        yield cluster
        client = DOCUMENT.namespace.pop("client", None)
        if client is not None:
            client.close()


def test_sybil_is_installed():
    assert SYBIL_MISSING is None, f"sybil is needed to run README.md (the test extra installs it): {SYBIL_MISSING}"


@pytest.mark.parametrize("example", RUNNABLE_EXAMPLES, ids=lambda e: f"README.md:{e.line}")
def test_readme_block(example, workdir, request, monkeypatch):
    if "scheduler-host:8786" in str(example.parsed):
        request.getfixturevalue("dask_scheduler")
    monkeypatch.chdir(workdir)

    def in_source_folders():
        return {str(p.relative_to(workdir)) for name in SOURCE_FOLDERS for p in (workdir / name).iterdir()}

    before = in_source_folders()
    example.evaluate()
    written = sorted(in_source_folders() - before)
    assert written == [], f"README.md line {example.line} wrote into the checkout's source folders"


def test_every_block_is_run_or_says_why():
    """Each fenced block with a language is one Sybil runs; each one left out
    follows a skip comment that says why, and still parses as bash."""
    assert SYBIL_MISSING is None, SYBIL_MISSING
    text = README.read_text()
    languages = re.findall(r"^```(\S+)", text, flags=re.M)
    assert sorted(set(languages) - set(RUNNABLE)) == [], "blocks in a language this test does not run"
    assert len(RUNNABLE_EXAMPLES) + len(LEFT_OUT) == len(languages)
    assert RUNNABLE_EXAMPLES, "no block of the README runs"
    for directive, block in LEFT_OUT:
        action, reason = directive.parsed
        where = f"README.md line {directive.line}"
        assert action == "next", f"{where}: only 'skip: next' is used, one block at a time"
        assert reason and isinstance(ast.literal_eval(reason), str) and ast.literal_eval(reason).strip(), \
            f"{where}: say why the block is left out: <!-- skip: next \"reason\" -->"
        between = text[directive.end:block.start].strip() if block is not None else None
        assert block is not None and block.region.evaluator in (run_python, run_bash) \
            and between in ("", "-->"), f"{where}: not right before a code block"
        if block.region.evaluator is run_bash:
            check = subprocess.run(["bash", "-n", "-c", str(block.parsed)], capture_output=True, text=True)
            assert check.returncode == 0, f"README.md line {block.line}: {check.stderr}"
