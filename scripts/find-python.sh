# Finds a working CPython 3.13 and puts its path in TAVO_PYTHON.
#
#   source scripts/find-python.sh     # in another script (bash)
#   bash scripts/find-python.sh       # prints the path
#
# Looks, in this order, at:
#   1. $TAVO_PYTHON, when already set (must be a working 3.13);
#   2. every python3.13 on PATH, and /usr/local/bin and /usr/bin, keeping the
#      first that actually runs (a pyenv shim can exist and still fail);
#   3. pyenv's installs, ~/.pyenv/versions/3.13.*/bin/python3.13, highest first;
#   4. python3, when it is 3.13.
# Fails with a message and a non-zero status when none works.

tavo_is_python313() {
    [ -n "${1:-}" ] && [ -x "$1" ] || command -v "${1:-}" >/dev/null 2>&1 || return 1
    "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 13) else 1)' >/dev/null 2>&1
}

tavo_find_python() {
    local candidate
    if [ -n "${TAVO_PYTHON:-}" ]; then
        if tavo_is_python313 "$TAVO_PYTHON"; then return 0; fi
        echo "error: TAVO_PYTHON=$TAVO_PYTHON is not a working Python 3.13" >&2
        return 1
    fi

    local -a candidates=()
    local IFS_saved="$IFS" dir
    IFS=:
    for dir in $PATH; do
        [ -n "$dir" ] && [ -x "$dir/python3.13" ] && candidates+=("$dir/python3.13")
    done
    IFS="$IFS_saved"
    candidates+=(/usr/local/bin/python3.13 /usr/bin/python3.13)
    local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
    if [ -d "$pyenv_root/versions" ]; then
        while IFS= read -r candidate; do
            candidates+=("$candidate")
        done < <(ls -d "$pyenv_root"/versions/3.13.*/bin/python3.13 2>/dev/null | sort -rV)
    fi
    candidate="$(command -v python3 2>/dev/null || true)"
    [ -n "$candidate" ] && candidates+=("$candidate")

    for candidate in "${candidates[@]}"; do
        if tavo_is_python313 "$candidate"; then
            # Resolve to the real interpreter so a venv made from it does not
            # depend on a shim or on PATH.
            TAVO_PYTHON="$("$candidate" -c 'import sys; print(sys.executable)')"
            export TAVO_PYTHON
            return 0
        fi
    done

    cat >&2 <<'MSG'
error: Python 3.13 was not found.
  Looked for a working python3.13 on PATH, in /usr/local/bin and /usr/bin,
  in ~/.pyenv/versions/3.13.*/bin/, and at python3.
  Install CPython 3.13 (for example: apt-get install python3.13 python3.13-venv
  python3.13-dev, or pyenv install 3.13), or set TAVO_PYTHON=/path/to/python3.13.
MSG
    return 1
}

if (return 0 2>/dev/null); then
    tavo_find_python
else
    tavo_find_python && echo "$TAVO_PYTHON"
fi
