# Shared set-up for scripts/convert.sh and scripts/test.sh (source it, in bash).
#
# Environment knobs, all optional:
#   TAVO_PYTHON      a Python 3.13 to build the virtual environment from
#   TAVO_VENV        the virtual environment (default: <repo>/.venv)
#   TAVO_BUILD_ROOT  where build trees go (default: <repo>/build); give each
#                    concurrent run in one checkout its own
#   TAVO_QUIET=1     less pip output

TAVO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TAVO_VENV="${TAVO_VENV:-$TAVO_ROOT/.venv}"
TAVO_BUILD_ROOT="${TAVO_BUILD_ROOT:-$TAVO_ROOT/build}"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 PIP_PROGRESS_BAR=off

tavo_log() { printf '==> %s\n' "$*" >&2; }
tavo_die() { printf 'error: %s\n' "$*" >&2; exit 1; }

tavo_is_root() { [ "$(id -u)" = 0 ]; }

# Runs `FUNCTION ITEM` for each ITEM, at most JOBS at once, each in a subshell
# whose standard output, standard error and exit status go to DIR/K.out,
# DIR/K.err and DIR/K.status (K: the item's place in the list, from 0); DIR is
# made afresh. Returns once all have run. An item that did not finish leaves
# no status file, which tavo_each_succeeded counts as a failure.
#   tavo_run_each JOBS DIR FUNCTION ITEM...
tavo_run_each() {
    local jobs="$1" dir="$2" fn="$3" k=0 running=0 item
    shift 3
    rm -rf "$dir" && mkdir -p "$dir"
    for item in "$@"; do
        if [ "$running" -ge "$jobs" ]; then
            wait -n || true
            running=$((running - 1))
        fi
        (
            set +e
            "$fn" "$item" >"$dir/$k.out" 2>"$dir/$k.err"
            echo "$?" >"$dir/$k.status"
        ) &
        running=$((running + 1))
        k=$((k + 1))
    done
    wait
}

# Whether the K-th run of tavo_run_each in DIR exited with status 0.
#   tavo_each_succeeded DIR K
tavo_each_succeeded() { [ "$(cat "$1/$2.status" 2>/dev/null)" = 0 ]; }

# apt-get update runs at most once per script run, and only when something is missing.
TAVO_APT_UPDATED=0
# Installs the Debian packages among "$@" that are not installed yet. Needs
# root; without it, names what is missing and fails.
tavo_ensure_debs() {
    local pkg missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    if ! tavo_is_root || ! command -v apt-get >/dev/null 2>&1; then
        tavo_die "missing Debian packages: ${missing[*]} (install them as root: apt-get install ${missing[*]})"
    fi
    tavo_log "installing Debian packages: ${missing[*]}"
    if [ "$TAVO_APT_UPDATED" = 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get update -q </dev/null
        TAVO_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
}

# Python headers are needed to build the module. A Debian python3.13 keeps them
# (and venv support) in separate packages; pyenv's builds have them already.
tavo_ensure_python_dev() {
    local python="$1"
    if "$python" -c 'import sys, sysconfig, os; sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else 1)'; then
        return 0
    fi
    case "$python" in
        /usr/bin/*) tavo_ensure_debs python3.13-dev python3.13-venv ;;
        *) tavo_die "$python has no Python.h; install the development headers of Python 3.13" ;;
    esac
}

# Creates (or repairs) the virtual environment; sets TAVO_VENV_PYTHON.
tavo_ensure_venv() {
    TAVO_VENV_PYTHON="$TAVO_VENV/bin/python"
    if [ -x "$TAVO_VENV_PYTHON" ] &&
        "$TAVO_VENV_PYTHON" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 13) else 1)' >/dev/null 2>&1; then
        return 0
    fi
    # shellcheck source=find-python.sh
    source "$TAVO_ROOT/scripts/find-python.sh"
    tavo_ensure_python_dev "$TAVO_PYTHON"
    if [ -e "$TAVO_VENV" ]; then
        tavo_log "replacing $TAVO_VENV (not a working Python 3.13 environment)"
        rm -rf "$TAVO_VENV"
    fi
    tavo_log "creating $TAVO_VENV with $TAVO_PYTHON"
    if ! "$TAVO_PYTHON" -m venv "$TAVO_VENV"; then
        case "$TAVO_PYTHON" in
            /usr/bin/*) rm -rf "$TAVO_VENV"; tavo_ensure_debs python3.13-venv; "$TAVO_PYTHON" -m venv "$TAVO_VENV" ;;
            *) tavo_die "could not create a virtual environment with $TAVO_PYTHON" ;;
        esac
    fi
}

tavo_pip() {
    if [ "${TAVO_QUIET:-0}" = 1 ]; then
        "$TAVO_VENV_PYTHON" -m pip --quiet "$@"
    else
        "$TAVO_VENV_PYTHON" -m pip "$@"
    fi
}

# CMake 3.20 or newer must be on PATH for the build; otherwise it comes from
# PyPI into the virtual environment.
tavo_ensure_cmake() {
    if cmake -P /dev/stdin >/dev/null 2>&1 <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
CMAKE
    then
        return 0
    fi
    tavo_log "no working CMake >= 3.20 on PATH; installing cmake and ninja into $TAVO_VENV"
    tavo_pip install "cmake>=3.20" ninja
    export PATH="$TAVO_VENV/bin:$PATH"
}

# A fingerprint of everything that goes into the wheel.
tavo_source_hash() {
    (
        cd "$TAVO_ROOT" &&
            find CMakeLists.txt pyproject.toml LICENSE README.md src tavo python -type f \
                ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 2>/dev/null |
            LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
    )
}

# Builds and installs the package into the virtual environment, with the
# optional extras in $1 (for example "test"). Without extras, the build is
# skipped when the same sources are installed already and import;
# TAVO_FORCE_INSTALL=1 rebuilds anyway.
tavo_install_package() {
    local extras="${1:-}" target="$TAVO_ROOT" stamp="$TAVO_VENV/.pytavo-installed" hash
    [ -n "$extras" ] && target="$TAVO_ROOT[$extras]"
    hash="$(tavo_source_hash)"
    if [ -z "$extras" ] && [ "${TAVO_FORCE_INSTALL:-0}" != 1 ] && [ -f "$stamp" ] &&
        [ "$(cat "$stamp")" = "$hash" ] &&
        "$TAVO_VENV_PYTHON" -c 'import pytavo._tavo' >/dev/null 2>&1; then
        tavo_log "pytavo is up to date in $TAVO_VENV"
        return 0
    fi
    tavo_ensure_cmake
    # The decimal parser uses fast_float's headers when present (faster on long
    # decimals); without root the build falls back to std::from_chars.
    if tavo_is_root; then tavo_ensure_debs libfast-float-dev; fi
    tavo_log "building and installing pytavo${extras:+ with [$extras]} into $TAVO_VENV"
    rm -f "$stamp"
    tavo_pip install -C "build-dir=$TAVO_BUILD_ROOT/wheel" "$target"
    printf '%s\n' "$hash" >"$stamp"
}

# Configures a CMake tree (with Ninja when it works; the generator is chosen at
# the first configure only) and builds it.
#   tavo_cmake_build SOURCE_DIR BUILD_DIR [CMAKE_OPTION...]
tavo_cmake_build() {
    local source="$1" dir="$2"
    shift 2
    local -a generator=()
    if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1 && ninja --version >/dev/null 2>&1; then
        generator=(-G Ninja)
    fi
    cmake -S "$source" -B "$dir" "${generator[@]}" "$@"
    cmake --build "$dir" --parallel "${TAVO_JOBS:-$(nproc 2>/dev/null || echo 2)}"
}
