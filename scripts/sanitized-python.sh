#!/usr/bin/env bash
# The Python tests against builds of _tavo and _reader instrumented with AddressSanitizer
# and UndefinedBehaviorSanitizer, loaded into the ordinary interpreter with the
# ASan runtime preloaded.
#
#   bash scripts/sanitized-python.sh               # every test of tests/python
#   bash scripts/sanitized-python.sh -k robustness # extra arguments go to pytest
#
# The interop tests (marker "interop": numpy, pyarrow, polars, duckdb) are left
# out here, and only here: they exercise the third-party libraries more than
# the instrumented modules (which the other tests cover), and this script
# installs only pytest and hypothesis. The `python` step runs them.
#
# How it runs:
#  - the module (and a fault-injection variant for the boundary's fault tests)
#    is built with g++ -fsanitize=address,undefined into
#    $TAVO_BUILD_ROOT/f-asan-py and staged beside a copy of python/pytavo, which
#    goes first on PYTHONPATH, so `import pytavo` loads the instrumented module;
#  - LD_PRELOAD puts g++'s libasan first; PYTHONMALLOC=malloc sends the
#    interpreter's allocations through malloc so ASan sees every object;
#  - every sanitizer report of the test process and of its children (the
#    command-line tests start interpreters) goes to a log file per process;
#  - leak detection is on, but the interpreter does not free everything at
#    exit, so LeakSanitizer reports the interpreter's own allocations too. A
#    leak counts as ours when its allocation stack passes through the _tavo
#    module, other than the one module object made by PyInit__tavo, which
#    lives as long as the process by design. Everything else is the
#    interpreter's and is only counted. The interpreter is built without frame
#    pointers, so the stacks of objects it allocates on the module's behalf
#    (a leaked reference to a result, say) often stop before the module; the
#    leak test of tests/python/test_robustness.py (tracemalloc) and
#    bench/stability.py cover those.
# The run fails on a failing test, on any ASan or UBSan error in any process,
# and on any leak of ours.
set -euo pipefail

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ASAN_BUILD="$TAVO_BUILD_ROOT/f-asan-py"
LOG_DIR="$ASAN_BUILD/logs"
STAGE="$ASAN_BUILD/stage"

# Builds the module with ASan and UBSan into $1 and prints its path.
build_module() {
    local dir="$1"
    shift
    tavo_cmake_build "$TAVO_ROOT" "$dir" -DCMAKE_CXX_COMPILER=g++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_SANITIZE=ON -DTAVO_BUILD_MODULE=ON \
        -DTAVO_BUILD_TESTS=OFF -DPython_EXECUTABLE="$TAVO_VENV_PYTHON" "$@" >/dev/null
    find "$dir" -maxdepth 3 -name '_tavo*.so' -print -quit
}

# The reader module of the same sanitized build tree.
reader_module() {
    find "$1" -maxdepth 4 -name '_reader*.so' -print -quit
}

main() {
    tavo_ensure_debs g++
    tavo_ensure_venv
    tavo_ensure_cmake
    if ! "$TAVO_VENV_PYTHON" -c 'import pytest, hypothesis, tqdm' >/dev/null 2>&1; then
        tavo_pip install pytest hypothesis tqdm
    fi

    local module fault_module
    module="$(build_module "$ASAN_BUILD/module" -DTAVO_FAULT_INJECTION=OFF | tail -n 1)"
    fault_module="$(build_module "$ASAN_BUILD/fault" -DTAVO_FAULT_INJECTION=ON | tail -n 1)"
    local reader
    reader="$(reader_module "$ASAN_BUILD/module")"
    [ -f "$module" ] && [ -f "$fault_module" ] && [ -f "$reader" ] || tavo_die "the sanitized modules were not built"

    rm -rf "$STAGE" "$LOG_DIR"
    mkdir -p "$STAGE" "$LOG_DIR"
    cp -r "$TAVO_ROOT/python/pytavo" "$STAGE/"
    find "$STAGE" -name '__pycache__' -prune -exec rm -rf {} +
    # Every extension module of the package, sanitized alike.
    find "$(dirname "$module")" -maxdepth 2 -name '_*.cpython-*.so' -exec cp {} "$STAGE/pytavo/" \;

    # libstdc++ is preloaded too: the interpreter itself does not load it, and
    # ASan's interceptor of __cxa_throw must find the real one at start-up.
    local asan_runtime cxx_runtime
    asan_runtime="$(g++ -print-file-name=libasan.so)"
    cxx_runtime="$(g++ -print-file-name=libstdc++.so)"
    [ -f "$asan_runtime" ] && [ -f "$cxx_runtime" ] || tavo_die "g++ has no libasan.so or libstdc++.so"

    local report="$TAVO_BUILD_ROOT/ci-reports/python-asan.xml"
    mkdir -p "$(dirname "$report")"
    rm -f "$report"
    local status=0
    (
        cd "$TAVO_ROOT/tests/python"
        export LD_PRELOAD="$asan_runtime $cxx_runtime"
        export PYTHONMALLOC=malloc
        export PYTHONPATH="$STAGE${PYTHONPATH:+:$PYTHONPATH}"
        export TAVO_FAULT_MODULE="$fault_module"
        # Leaks are sorted out below, so they must not change exit statuses.
        # exitcode=0 keeps a leak report from failing the process; a memory error
        # still aborts it (abort_on_error), and every report is in the logs.
        export ASAN_OPTIONS="detect_leaks=1:exitcode=0:abort_on_error=1:malloc_context_size=40:log_path=$LOG_DIR/asan"
        export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1:log_path=$LOG_DIR/ubsan"
        # The interpreter under test must be the staged one's.
        "$TAVO_VENV_PYTHON" -c 'import pytavo._tavo as m, pytavo._stream as s, pytavo._reader as r, sys; assert all(x.__file__.startswith(sys.argv[1]) for x in (m, s, r)), (m.__file__, s.__file__, r.__file__)' "$STAGE"
        # The interop tests load pyarrow, polars and DuckDB, whose own code is not
        # built for the sanitizer; the normal run covers them.
        "$TAVO_VENV_PYTHON" -m pytest -p no:cacheprovider -q -m "not interop" --junitxml="$report" \
            --ignore="$TAVO_ROOT/tests/python/test_interop.py" "$TAVO_ROOT/tests/python" "$@"
    ) || status=$?

    # LeakSanitizer's exit-time check stops every thread with ptrace; on a busy
    # machine its tracer has been seen to crash ("Tracer caught signal 11"),
    # which aborts the process after every test passed. That is no finding
    # about the code: the run stands if the report has no failure and no log
    # holds an error (the other processes' leak checks still count).
    if [ "$status" = 134 ] && grep -qs "LeakSanitizer has encountered a fatal error" "$LOG_DIR"/asan.* &&
        "$TAVO_VENV_PYTHON" - "$report" <<'PY'
import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
suites = [root] if root.tag == "testsuite" else root.findall("testsuite")
sys.exit(0 if suites and all(int(s.get("failures", 0)) + int(s.get("errors", 0)) == 0 for s in suites) else 1)
PY
    then
        tavo_log "warning: LeakSanitizer's own tracer failed at the exit of the test process; every test passed"
        status=0
    fi

    check_logs || status=1
    return "$status"
}

# Reads every sanitizer log: fails on any memory or undefined-behaviour error
# and on any leak whose allocation passed through the _tavo module (apart from
# the module object itself).
check_logs() {
    "$TAVO_VENV_PYTHON" - "$LOG_DIR" "$TAVO_ROOT" <<'PY'
import os
import re
import sys

log_dir, root = sys.argv[1], sys.argv[2]
ours_markers = ("_tavo.cpython", "_stream.cpython", "_reader.cpython", os.path.join(root, "src") + "/", os.path.join(root, "tavo") + "/")
errors, ours, theirs, logs = [], [], 0, 0
for name in sorted(os.listdir(log_dir)):
    text = open(os.path.join(log_dir, name), errors="replace").read()
    logs += 1
    if re.search(r"ERROR: (?:Address|UndefinedBehavior)Sanitizer|Sanitizer: CHECK failed|runtime error:", text):
        errors.append(f"--- {name}\n{text}")
    for block in re.split(r"\n(?=(?:Direct|Indirect) leak of )", text):
        if not re.match(r"(?:Direct|Indirect) leak of ", block):
            continue
        block = block.split("\n\n")[0]
        frames = [line for line in block.splitlines() if re.match(r"\s+#\d+ ", line)]
        if any(m in f for f in frames for m in ours_markers) and not any("PyInit__" in f for f in frames):
            ours.append(f"--- {name}\n{block}")
        else:
            theirs += 1
for report in errors + ours:
    print(report, file=sys.stderr)
print(f"sanitizer logs: {logs} files; {len(errors)} with errors; {len(ours)} leaks through the modules; "
      f"{theirs} leak reports of the interpreter's own, not counted")
sys.exit(1 if errors or ours else 0)
PY
}

main "$@"
