#!/usr/bin/env bash
# Converts a CSV file to a TAVO file, setting everything up on the way.
#
#   bash scripts/convert.sh [IN.csv] [OUT.tavo]
#
# IN.csv defaults to examples/sample.csv; OUT.tavo defaults to IN with the
# extension .tavo, in the current directory for the shipped sample. Creates
# or reuses .venv (Python 3.13), builds and installs the package when its
# sources changed, converts, and prints a summary of the file written.
# CHUNK_SIZE, SAMPLE_ROWS and THREADS, when set, are passed to the converter.
set -euo pipefail

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

input="${1:-$TAVO_ROOT/examples/sample.csv}"
if [ "$#" -ge 2 ]; then
    output="$2"
elif [ "$#" -ge 1 ]; then
    # IN.csv, IN.csv.gz, .bz2 or .xz -> IN.tavo; any other name gets .tavo added.
    stem="$input"
    case "$stem" in *.gz | *.bz2 | *.xz) stem="${stem%.*}" ;; esac
    output="${stem%.csv}.tavo"
    [ "$stem" = "${stem%.csv}" ] && output="$stem.tavo"
else
    output="$PWD/sample.tavo"
fi
[ -f "$input" ] || tavo_die "no such file: $input"
[ "$#" -le 2 ] || tavo_die "usage: bash scripts/convert.sh [IN.csv] [OUT.tavo]"

TAVO_QUIET="${TAVO_QUIET:-1}"
tavo_ensure_venv
tavo_install_package

# The package's command line converts (writing to a temporary file renamed
# into place, so a failure never leaves a partial file) and then describes
# the result.
options=()
[ -n "${CHUNK_SIZE:-}" ] && options+=(--chunk-size "$CHUNK_SIZE")
[ -n "${SAMPLE_ROWS:-}" ] && options+=(--sample-rows "$SAMPLE_ROWS")
[ -n "${THREADS:-}" ] && options+=(--threads "$THREADS")
# The console script that `pip install .` put in the environment.
"$TAVO_VENV/bin/pytavo" convert --summary "$input" -o "$output" ${options[@]+"${options[@]}"}
"$TAVO_VENV/bin/pytavo" info "$output"
