#!/usr/bin/env bash
# A screenshot of the console with a few users, as README shows it: builds
# what it needs, registers zandro as the service "ZANDRO 6" in a machine root
# of its own (a temporary folder; the real machine is not touched), adds four
# users (activation starts the service), opens the console on a private Xvfb
# display (or on $DISPLAY) and saves its window as a PNG.
#
#   bash scripts/screenshot.sh [FILE]      (default: docs/console.png)
#
# Needs root (registration and the console) and the packages of
# scripts/setup.sh. Everything it starts is ended before it returns.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs/console.png}")
mkdir -p "$(dirname "$out")"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target zandro tavrik-scm sc reg dispcall console_driver >/dev/null
bin="$PWD/build/bin"

TAVRIK_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/tavrik-screenshot-XXXXXX")
export TAVRIK_ROOT
chmod 755 "$TAVRIK_ROOT"
. scripts/run_lib.sh
cleanup() {
  stop_zandro quiet || true
  rm -rf "$TAVRIK_ROOT"
}
trap cleanup EXIT

register_zandro

add() {  # add SID [NAME]
  local stmts=('set m = create ZANDRO.TavrikLicMgr' 'set u = m.Users' 'set x = create ZANDRO.TavrikUser'
               "put x.SID = \"$1\"")
  [ $# -gt 1 ] && stmts+=("put x.Name = \"$2\"")
  stmts+=('call u.Add(x)')
  "$bin/dispcall" "${stmts[@]}"
}
add S-1-5-21-1004336348-1177238915-682003330-500 'TSFARM\\ADMIN'
add S-1-5-21-1004336348-1177238915-682003330-1104 'TSFARM\\adam'
add S-1-5-21-1004336348-1177238915-682003330-1107 'TSFARM\\bob'
add S-1-22-1-0   # no name given: the server names it from the account

# The console, driven through its commands: four rows listed, one selected,
# the picture taken, the window closed.
console_screenshot "$out" 4 >/dev/null
echo "screenshot: $out"
