#!/usr/bin/env bash
# Sets everything up and runs every test; exits non-zero on any failure.
#
#   bash scripts/test.sh            # all steps, in order
#   bash scripts/test.sh STEP...    # only these steps (see --list)
#   bash scripts/test.sh --list
#
# Idempotent: re-running reuses .venv and the build trees under build/
# (TAVO_BUILD_ROOT). Needs root only to install missing Debian packages.
#
# Adding a step: write a function step_<name> below and add <name> to STEPS.
# A step that runs a test runner should leave a JUnit XML report in
# $TAVO_REPORTS so that its tests count in the closing summary.
set -euo pipefail

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

STEPS=(setup mypy ruff format cpp cpp-asan cpp-tsan install stubtest python python-asan valgrind fuzz stability)

TAVO_JOBS="${TAVO_JOBS:-$(nproc 2>/dev/null || echo 2)}"
TAVO_REPORTS="$TAVO_BUILD_ROOT/ci-reports"

# ---------------------------------------------------------------------------
# Helpers

# Configures and builds a tree of the project (see tavo_cmake_build).
cmake_build() {
    local dir="$1"
    shift
    tavo_cmake_build "$TAVO_ROOT" "$dir" "$@"
}

# Runs the CTest suite of a build tree; its report goes to $TAVO_REPORTS/$2.xml.
# A test that hangs (a reader loop that no longer advances, say) fails after
# ten minutes instead of holding the run.
ctest_run() {
    local dir="$1" report="$TAVO_REPORTS/$2.xml"
    rm -f "$report"
    ctest --test-dir "$dir" --output-on-failure --no-tests=error --parallel "$TAVO_JOBS" --timeout 600 \
        --output-junit "$report"
}

# The tools of the static checks: the "lint" extra of pyproject.toml, installed
# into the virtual environment without building the package.
ensure_lint_tools() {
    tavo_ensure_venv
    local -a requirements=()
    mapfile -t requirements < <("$TAVO_VENV_PYTHON" - "$TAVO_ROOT/pyproject.toml" <<'PY'
import sys, tomllib

with open(sys.argv[1], "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["lint"]))
PY
    )
    [ "${#requirements[@]}" -gt 0 ] || tavo_die "no lint extra in pyproject.toml"
    TAVO_QUIET=1 tavo_pip install "${requirements[@]}"
}

# ---------------------------------------------------------------------------
# Steps

step_setup() {
    tavo_ensure_debs libgtest-dev libfast-float-dev g++ make clang-format
    tavo_ensure_venv
    tavo_ensure_cmake
}

# Static checks. Each fails on any finding; they need no build, except
# stubtest, which runs after install.

# mypy in strict mode over python/pytavo (settings in pyproject.toml).
step_mypy() {
    ensure_lint_tools
    cd "$TAVO_ROOT"
    MYPY_CACHE_DIR="$TAVO_BUILD_ROOT/mypy-cache" "$TAVO_VENV_PYTHON" -m mypy
}

# ruff's lint rules over the Python files of python/, tests/, bench/, scripts/
# and examples/ (settings in pyproject.toml).
step_ruff() {
    ensure_lint_tools
    cd "$TAVO_ROOT"
    "$TAVO_VENV_PYTHON" -m ruff check --no-fix --cache-dir "$TAVO_BUILD_ROOT/ruff-cache"
}

# The C++ lines changed since a base commit must be formatted as .clang-format
# says. The tree predates the formatter and is not reformatted as a whole, so
# only changed lines are held to it: those that differ between the base and
# the working tree, with moved files followed (a file moved unchanged has no
# changed lines). The base is the commit named in .clang-format-base, or
# TAVO_FORMAT_BASE; moving it forward is never needed, since lines once
# checked stay formatted. A clone without the base (a shallow one) checks the
# changes of the last commit instead (HEAD^1, so for a merge everything it
# brought in); a clone without even that, or no git checkout, has nothing to
# compare and says so.
step_format() {
    tavo_ensure_debs clang-format
    cd "$TAVO_ROOT"
    if ! git rev-parse --verify --quiet HEAD >/dev/null 2>&1; then
        tavo_log "not a git checkout: no changed C++ lines to check"
        return 0
    fi
    local base="${TAVO_FORMAT_BASE:-$(tr -d '[:space:]' <"$TAVO_ROOT/.clang-format-base")}" from
    if [ -n "$base" ] && git cat-file -e "$base^{commit}" 2>/dev/null; then
        from="$(git merge-base "$base" HEAD)" || tavo_die "no common history of $base and HEAD"
    elif git cat-file -e "HEAD^1^{commit}" 2>/dev/null; then
        tavo_log "base commit ${base:-(none)} is not in this clone: checking the changes of the last commit"
        from="$(git rev-parse HEAD^1)"
    else
        tavo_log "neither the base commit nor HEAD's parent is in this clone: no changed C++ lines to check"
        return 0
    fi
    tavo_log "checking the C++ lines changed since ${from:0:12} ($(clang-format --version))"
    local findings
    findings="$(git -c core.quotePath=false diff -U0 --no-color --no-ext-diff -M --src-prefix=a/ --dst-prefix=b/ \
        "$from" -- '*.cpp' '*.hpp' '*.h' '*.cc' | clang-format-diff -p1)"
    if [ -n "$findings" ]; then
        printf '%s\n' "$findings"
        tavo_die "C++ lines changed since ${from:0:12} are not formatted (the diff above would format them: git diff -U0 -M $from | clang-format-diff -p1 -i)"
    fi
}

# C++ unit tests with assertions on, plus a module built with fault injection
# for the Python tests of the boundary's fault handling. The C++ benchmarks
# are built too (not run), so that they keep compiling.
step_cpp() {
    tavo_ensure_venv
    cmake_build "$TAVO_BUILD_ROOT/ci" -DCMAKE_BUILD_TYPE=Debug \
        -DTAVO_BUILD_TESTS=ON -DTAVO_BUILD_MODULE=ON -DTAVO_FAULT_INJECTION=ON -DTAVO_BUILD_BENCH=ON \
        -DPython_EXECUTABLE="$TAVO_VENV_PYTHON"
    ctest_run "$TAVO_BUILD_ROOT/ci" cpp
}

# The same C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer.
step_cpp-asan() {
    cmake_build "$TAVO_BUILD_ROOT/ci-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTAVO_BUILD_TESTS=ON -DTAVO_BUILD_MODULE=OFF -DTAVO_SANITIZE=ON
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}" \
        UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
        ctest_run "$TAVO_BUILD_ROOT/ci-asan" cpp-asan
}

# The threaded code (the file converter, the reader's slices on threads) under
# ThreadSanitizer.
step_cpp-tsan() {
    local dir="$TAVO_BUILD_ROOT/ci-tsan"
    cmake -S "$TAVO_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_BUILD_TESTS=ON \
        -DTAVO_BUILD_MODULE=OFF -DTAVO_SANITIZE_THREAD=ON >/dev/null
    cmake --build "$dir" --parallel "$TAVO_JOBS" --target test_file_converter test_dialects test_read_back
    local test_binary
    for test_binary in files/test_file_converter files/test_dialects read_back/test_read_back; do
        rm -f "$TAVO_REPORTS/cpp-tsan-${test_binary##*/}.xml"
        TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}" \
            "$dir/tests/cpp/$test_binary" --gtest_output="xml:$TAVO_REPORTS/cpp-tsan-${test_binary##*/}.xml"
    done
}

# The package as a user gets it: `pip install .`, with the test extras.
step_install() {
    tavo_ensure_venv
    TAVO_FORCE_INSTALL=1 tavo_install_package test
    local module
    for module in _tavo _stream _reader _write; do
        nm -D --defined-only "$("$TAVO_VENV_PYTHON" -c "import pytavo.$module as m; print(m.__file__)")" |
            awk -v m="$module" '{print m " exports: " $NF}'
    done
}

# mypy's stubtest: the stubs of the native modules against the installed, built
# modules (scripts/stubtest_native.py also compares the reader's classes).
step_stubtest() {
    ensure_lint_tools
    cd "$TAVO_ROOT"
    "$TAVO_VENV_PYTHON" -c 'import pytavo._tavo, pytavo._stream, pytavo._reader, pytavo._write' ||
        tavo_die "the native modules do not import: run the install step first (bash scripts/test.sh install stubtest)"
    # The stubs are the checkout's (python/), the modules the installed ones.
    MYPYPATH="$TAVO_ROOT/python" MYPY_CACHE_DIR="$TAVO_BUILD_ROOT/mypy-cache" \
        "$TAVO_VENV_PYTHON" "$TAVO_ROOT/scripts/stubtest_native.py" --mypy-config-file "$TAVO_ROOT/pyproject.toml" \
        pytavo._tavo pytavo._stream pytavo._reader pytavo._write
}

# The Python tests, against the installed package (run from the tests
# directory, so the checkout's python/ never shadows it).
step_python() {
    tavo_ensure_venv
    local fault_module
    fault_module="${TAVO_FAULT_MODULE:-$(find "$TAVO_BUILD_ROOT/ci" -maxdepth 3 -name '_tavo*.so' -print -quit 2>/dev/null || true)}"
    # Without it the fault tests would only be skipped: fail instead.
    [ -f "$fault_module" ] ||
        tavo_die "no fault-injection module in $TAVO_BUILD_ROOT/ci: run the cpp step first (bash scripts/test.sh cpp python)"
    rm -f "$TAVO_REPORTS/python.xml"
    (
        cd "$TAVO_ROOT/tests/python"
        TAVO_FAULT_MODULE="$fault_module" \
            "$TAVO_VENV_PYTHON" -m pytest -p no:cacheprovider -q \
            --junitxml="$TAVO_REPORTS/python.xml" "$TAVO_ROOT/tests/python"
    )
}

# ---------------------------------------------------------------------------
# Robustness steps: sanitized Python tests, valgrind, bounded fuzzing and the
# stability run. Each also runs on its own (see the scripts they call).

# The Python tests against an AddressSanitizer + UBSan build of the module,
# with leak detection (scripts/sanitized-python.sh).
step_python-asan() {
    bash "$TAVO_ROOT/scripts/sanitized-python.sh"
}

# Every C++ test executable under valgrind's memcheck: no invalid access, no
# uninitialised read, no leak.
step_valgrind() {
    tavo_ensure_debs valgrind
    local dir="$TAVO_BUILD_ROOT/f-valgrind" test_binary
    cmake_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_BUILD_TESTS=ON -DTAVO_BUILD_MODULE=OFF \
        -DTAVO_SANITIZE=OFF
    local -a binaries=()
    while IFS= read -r test_binary; do binaries+=("$test_binary"); done < <(
        find "$dir/tests/cpp" -type f -perm -u+x \( -name 'test_*' -o -name '*_tests' \) | sort)
    [ "${#binaries[@]}" -gt 0 ] || tavo_die "no C++ test executables in $dir"
    # Each binary's tests in VALGRIND_SHARDS parts (GoogleTest's sharding),
    # TAVO_JOBS parts at once (valgrind runs each on one core); their outputs
    # are shown in order once all have run.
    local shards="${VALGRIND_SHARDS:-4}" logs="$dir/valgrind-logs" k shard
    local -a parts=() failed=()
    for test_binary in "${binaries[@]}"; do
        for ((shard = 0; shard < shards; shard++)); do parts+=("$shard:$test_binary"); done
    done
    valgrind_part() {
        GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="${1%%:*}" TAVO_FEWER_ROUNDS=1 \
            valgrind --tool=memcheck --leak-check=full --error-exitcode=1 --quiet "${1#*:}" --gtest_brief=1
    }
    tavo_run_each "$TAVO_JOBS" "$logs" valgrind_part "${parts[@]}"
    for k in "${!parts[@]}"; do
        shard="${parts[k]%%:*}"
        test_binary="${parts[k]#*:}"
        if [ "$shard" = 0 ]; then tavo_log "valgrind ${test_binary#"$dir"/} ($shards parts)"; fi
        cat "$logs/$k.out" "$logs/$k.err"
        tavo_each_succeeded "$logs" "$k" || failed+=("${test_binary#"$dir"/} part $shard")
    done
    [ "${#failed[@]}" -eq 0 ] || tavo_die "valgrind found errors in: ${failed[*]}"
}

# Each libFuzzer target for FUZZ_SECONDS (default 60) from the committed seeds
# (scripts/fuzz.sh; it says how to fuzz for longer).
step_fuzz() {
    bash "$TAVO_ROOT/scripts/fuzz.sh"
}

# 12,000 mixed conversions in one process against the installed package; prints
# the resident memory at intervals and fails only if an outcome changes.
step_stability() {
    tavo_ensure_venv
    (cd "$TAVO_ROOT/bench" && "$TAVO_VENV_PYTHON" stability.py)
}

# ---------------------------------------------------------------------------
# Driver

summary() {
    local python="$TAVO_VENV/bin/python"
    [ -x "$python" ] || python="$(command -v python3 || true)"
    [ -n "$python" ] || return 0
    "$python" - "$TAVO_REPORTS" <<'PY'
import glob, os, sys
import xml.etree.ElementTree as ET

reports = sorted(glob.glob(os.path.join(sys.argv[1], "*.xml")))
if not reports:
    sys.exit(0)
passed = failed = skipped = 0
for path in reports:
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        failed += 1
        continue
    suites = [root] if root.tag == "testsuite" else root.findall("testsuite")
    for suite in suites:
        total = int(suite.get("tests", 0))
        bad = int(suite.get("failures", 0)) + int(suite.get("errors", 0))
        skip = int(suite.get("skipped", 0)) + int(suite.get("disabled", 0))
        passed += total - bad - skip
        failed += bad
        skipped += skip
print(f"tests: {passed} passed, {failed} failed, {skipped} skipped")
PY
}

main() {
    local -a chosen=()
    if [ "$#" -gt 0 ] && [ "$1" = --list ]; then
        printf '%s\n' "${STEPS[@]}"
        return 0
    fi
    if [ "$#" -gt 0 ]; then chosen=("$@"); else chosen=("${STEPS[@]}"); fi
    local step
    for step in "${chosen[@]}"; do
        declare -F "step_$step" >/dev/null || tavo_die "unknown step '$step' (steps: ${STEPS[*]})"
    done

    mkdir -p "$TAVO_REPORTS"
    rm -f "$TAVO_REPORTS"/*.xml
    local -a timings=()
    local status=0 started elapsed rc
    for step in "${chosen[@]}"; do
        tavo_log "step $step"
        started=$SECONDS
        # A subshell outside any condition, so that `set -e` holds inside the step.
        set +e
        ( set -euo pipefail; "step_$step" )
        rc=$?
        set -e
        elapsed=$((SECONDS - started))
        if [ "$rc" = 0 ]; then
            timings+=("ok     $step (${elapsed}s)")
        else
            timings+=("FAILED $step (${elapsed}s, exit status $rc)")
            status=1
            break
        fi
    done

    echo
    echo "test.sh summary:"
    printf '  %s\n' "${timings[@]}"
    [ "$status" = 0 ] || echo "  (stopped at the first failing step)"
    summary || true
    return "$status"
}

main "$@"
