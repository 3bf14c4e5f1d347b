#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang++ (AddressSanitizer and
# UndefinedBehaviorSanitizer on, leak detection on) and runs each one for a
# bounded time. Fails on any crash, sanitizer report, leak, timeout or
# out-of-memory finding.
#
#   bash scripts/fuzz.sh                       # every target, 60 s each
#   bash scripts/fuzz.sh convert_fuzz          # one target
#   FUZZ_SECONDS=3600 bash scripts/fuzz.sh     # an hour per target
#   FUZZ_SECONDS=3600 FUZZ_FORK=8 bash scripts/fuzz.sh convert_fuzz
#                                              # eight worker processes
#   bash scripts/fuzz.sh --build-only
#
# Longer runs: raise FUZZ_SECONDS (and FUZZ_FORK for more cores). The working
# corpus persists in $TAVO_BUILD_ROOT/f-fuzz/corpus/<target>, so each run
# continues where the last one stopped; the committed seeds in
# tests/fuzz/corpus/<target>/ are read, never written. To fold good new inputs
# back into the seeds, minimise first:
#   build/f-fuzz/convert_fuzz -merge=1 tests/fuzz/corpus/convert build/f-fuzz/corpus/convert_fuzz
#
# Findings are written to $TAVO_BUILD_ROOT/f-fuzz/artifacts/<target>/
# (crash-*, leak-*, timeout-*, oom-*). Reproduce one with
#   build/f-fuzz/<target> build/f-fuzz/artifacts/<target>/crash-...
#
# Other knobs: FUZZ_MAX_LEN (input length cap, default 4096), FUZZ_RSS_MB
# (memory cap per process, default 2048), FUZZ_TIMEOUT (seconds per input,
# default 10), FUZZ_JOBS (targets run at once, default the CPUs; 1 with
# FUZZ_FORK).
set -euo pipefail

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
FUZZ_MAX_LEN="${FUZZ_MAX_LEN:-4096}"
FUZZ_RSS_MB="${FUZZ_RSS_MB:-2048}"
FUZZ_TIMEOUT="${FUZZ_TIMEOUT:-10}"
FUZZ_FORK="${FUZZ_FORK:-0}"
FUZZ_JOBS="${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 1)}"
FUZZ_BUILD="$TAVO_BUILD_ROOT/f-fuzz"
ALL_TARGETS=(csv_reader_fuzz convert_fuzz file_converter_fuzz tavo_reader_fuzz)

# Seed directory of a target under tests/fuzz/corpus/.
seed_dir() { echo "$TAVO_ROOT/tests/fuzz/corpus/${1%_fuzz}"; }

# Dictionary of a target: fuzz/<name>.dict when there is one (the reader of
# TAVO files), else the CSV tokens.
dict_file() {
    local own="$TAVO_ROOT/fuzz/${1%_fuzz}.dict"
    [ -f "$own" ] && echo "$own" || echo "$TAVO_ROOT/fuzz/csv.dict"
}

# clang and its fuzzer runtime. Debian ships the runtime of clang N in
# libclang-rt-N-dev; the probe compiles and links a trivial target.
ensure_clang() {
    tavo_ensure_debs clang
    local probe_dir major
    probe_dir="$(mktemp -d)"
    printf '%s\n' '#include <cstdint>' '#include <cstddef>' \
        'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' >"$probe_dir/p.cpp"
    if ! clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/p.cpp" -o "$probe_dir/p" 2>/dev/null; then
        major="$(clang++ -dumpversion | cut -d. -f1)"
        tavo_ensure_debs "libclang-rt-$major-dev"
        clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/p.cpp" -o "$probe_dir/p" ||
            tavo_die "clang++ cannot link -fsanitize=fuzzer even with libclang-rt-$major-dev"
    fi
    rm -rf "$probe_dir"
}

build() {
    ensure_clang
    # CMake comes from PyPI into the virtual environment only when none works here.
    cmake --version >/dev/null 2>&1 || tavo_ensure_venv
    tavo_ensure_cmake
    tavo_cmake_build "$TAVO_ROOT/fuzz" "$FUZZ_BUILD" \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
}

# Runs one target; prints its executions; returns non-zero on a finding.
run_target() {
    local target="$1" seeds work artifacts log rc
    seeds="$(seed_dir "$target")"
    [ -d "$seeds" ] || tavo_die "no seed corpus at $seeds"
    work="$FUZZ_BUILD/corpus/$target"
    artifacts="$FUZZ_BUILD/artifacts/$target"
    log="$FUZZ_BUILD/$target.log"
    mkdir -p "$work" "$artifacts"
    local -a fork=()
    [ "$FUZZ_FORK" -gt 0 ] && fork=(-fork="$FUZZ_FORK" -ignore_crashes=0)
    tavo_log "fuzzing $target for ${FUZZ_SECONDS}s (seeds: ${seeds#"$TAVO_ROOT"/})"
    set +e
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}" \
        UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
        "$FUZZ_BUILD/$target" "${fork[@]}" \
        -max_total_time="$FUZZ_SECONDS" -max_len="$FUZZ_MAX_LEN" -timeout="$FUZZ_TIMEOUT" \
        -rss_limit_mb="$FUZZ_RSS_MB" -dict="$(dict_file "$target")" -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$work" "$seeds" >"$log" 2>&1
    rc=$?
    set -e
    local runs
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    [ -n "$runs" ] || runs="$(grep -o 'Done [0-9]* runs' "$log" | tail -1 | grep -o '[0-9]*' || true)"
    # With FUZZ_FORK the workers' totals come as "#N: cov: ..." lines.
    [ -n "$runs" ] || runs="$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -1)"
    if [ "$rc" != 0 ]; then
        tail -n 60 "$log" >&2
        echo "FUZZ FAILURE: $target exited with status $rc; findings in $artifacts (full log: $log)" >&2
        return 1
    fi
    printf '%s: %s executions in %ss, no findings\n' "$target" "${runs:-?}" "$FUZZ_SECONDS"
}

main() {
    local build_only=0
    local -a targets=()
    local arg
    for arg in "$@"; do
        case "$arg" in
            --build-only) build_only=1 ;;
            -h | --help) sed -n '2,32p' "${BASH_SOURCE[0]}"; return 0 ;;
            *) targets+=("$arg") ;;
        esac
    done
    [ "${#targets[@]}" -gt 0 ] || targets=("${ALL_TARGETS[@]}")
    build
    [ "$build_only" = 1 ] && return 0
    local target status=0 jobs="$FUZZ_JOBS"
    [ "$FUZZ_FORK" -gt 0 ] && jobs=1  # each run takes FUZZ_FORK cores already
    for target in "${targets[@]}"; do
        [ -x "$FUZZ_BUILD/$target" ] || tavo_die "unknown fuzz target '$target' (targets: ${ALL_TARGETS[*]})"
    done
    # The targets run side by side, `jobs` at a time, each on one core; what
    # each says is shown in order once all have run.
    local runs="$FUZZ_BUILD/runs" k
    tavo_run_each "$jobs" "$runs" run_target "${targets[@]}"
    local -a results=()
    for k in "${!targets[@]}"; do
        cat "$runs/$k.err" >&2
        if tavo_each_succeeded "$runs" "$k"; then
            results+=("$(cat "$runs/$k.out")")
        else
            results+=("${targets[k]}: FAILED")
            status=1
        fi
    done
    echo "fuzz summary:"
    printf '  %s\n' "${results[@]}"
    return "$status"
}

main "$@"
