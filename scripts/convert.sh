#!/usr/bin/env bash
# Converts a CSV file to a TAVO file, setting everything up on the way.
#
#   bash scripts/convert.sh [IN.csv] [OUT.tavo]
#
# IN.csv defaults to examples/sample.csv; OUT.tavo defaults to IN with the
# extension .tavo, in the current directory for the shipped sample. Creates
# or reuses .venv (Python 3.13), builds and installs the package when its
# sources changed, converts, and prints one summary line.
# CHUNK_SIZE and SAMPLE_ROWS, when set, are passed to csv_to_tavo.
set -euo pipefail

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

input="${1:-$TAVO_ROOT/examples/sample.csv}"
if [ "$#" -ge 2 ]; then
    output="$2"
elif [ "$#" -ge 1 ]; then
    output="${input%.csv}.tavo"
    [ "$output" = "$input" ] && output="$input.tavo"
else
    output="$PWD/sample.tavo"
fi
[ -f "$input" ] || tavo_die "no such file: $input"
[ "$#" -le 2 ] || tavo_die "usage: bash scripts/convert.sh [IN.csv] [OUT.tavo]"

TAVO_QUIET="${TAVO_QUIET:-1}"
tavo_ensure_venv
tavo_install_package

"$TAVO_VENV_PYTHON" - "$input" "$output" "${CHUNK_SIZE:-}" "${SAMPLE_ROWS:-}" <<'PY'
import os
import sys
import time

import pytavo

source, target, chunk_size, sample_rows = sys.argv[1:5]
options = {}
if chunk_size:
    options["chunk_size"] = int(chunk_size)
if sample_rows:
    options["sample_rows"] = int(sample_rows)

with open(source, "rb") as f:
    document = f.read()
start = time.perf_counter()
try:
    result = pytavo.csv_to_tavo(document, **options)
except ValueError as error:
    sys.exit(f"error: {source}: {error}")
elapsed = time.perf_counter() - start

# Written beside the target and renamed into place, so a failed write never
# leaves a truncated file behind.
partial = f"{target}.partial-{os.getpid()}"
try:
    with open(partial, "wb") as f:
        f.write(result)
    os.replace(partial, target)
finally:
    if os.path.exists(partial):
        os.unlink(partial)

print(f"{source} -> {target}: {len(document):,} bytes in, {len(result):,} bytes out, "
      f"{elapsed * 1000:.2f} ms")
PY
