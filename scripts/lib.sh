# Shared set-up steps for scripts/demo and scripts/test. Source it; do not run it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
export PIP_DISABLE_PIP_VERSION_CHECK=1

log() { printf '==> %s\n' "$*" >&2; }

# Prints the comment block at the top of the calling script (its usage) and exits 0 when the
# first argument is -h or --help. Call it before any set-up step: help never builds anything.
usage_on_help() {
  case "${1:-}" in
    -h | --help) ;;
    *) return 0 ;;
  esac
  sed -n '2,/^[^#]/{/^#/!q;s/^# \{0,1\}//;p}' "${BASH_SOURCE[1]}"
  exit 0
}

# Installs those of the named Debian packages that are not installed yet.
ensure_apt() {
  local missing=() pkg
  for pkg in "$@"; do
    [[ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" == *"install ok installed"* ]] || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing Debian packages: ${missing[*]}"
    local sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# Creates .venv with CPython 3.13 when it is missing or made by another interpreter.
ensure_venv() {
  local py
  py="$("$ROOT/scripts/find-python")"
  if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
    log "creating $VENV with $py"
    rm -rf "$VENV"
    "$py" -m venv "$VENV"
  fi
  PY="$VENV/bin/python"
}

# A digest of everything the installed package is built from, and of the interpreter.
source_stamp() {
  {
    printf '%s\n' "$PY"
    (cd "$ROOT" && find CMakeLists.txt pyproject.toml LICENSE PACKAGE-README.md adapter tarnel_precommit \
      tarnel_entire_report host-standin \
      -type f ! -path '*/__pycache__/*' ! -path 'adapter/tests/*' ! -path 'adapter/fuzz/*' \
      -print0 | sort -z | xargs -0 sha256sum)
  } | sha256sum | cut -d' ' -f1
}

# Installs the stand-in for the host package (host-standin/: tarnel_precommit, its agents
# package and agents/base.py) into the environment of interpreter $1. The module's wheel ships
# none of the host's files, so the two install side by side in either order.
install_host_standin() {
  "$1" -m pip install -q --no-deps "$ROOT/host-standin"
}

# Builds and installs the package into .venv, incrementally in build/<wheel tag>, then the host
# stand-in beside it. Skipped when the sources are those of the last install and the module
# still imports: a stamp in the venv records them.
install_project() {
  local stamp="$VENV/.tarnel-install-stamp" now
  now="$(source_stamp)"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$now" ] &&
    "$PY" -P -c 'import tarnel_precommit.agents.entire' 2>/dev/null; then
    return 0
  fi
  log "building and installing the package and the host stand-in"
  rm -f "$stamp"
  "$PY" -m pip install -q "$ROOT" -C build-dir="$ROOT/build/{wheel_tag}"
  install_host_standin "$PY"
  printf '%s\n' "$now" >"$stamp"
}
