#!/usr/bin/env bash
# A screenshot of the console with a few users, as README shows it: builds
# what it needs, serves a register of four users from zandro in a machine
# root of its own (a temporary folder; the real machine is not touched),
# opens the console on a private Xvfb display and saves its window as a PNG.
#
#   bash scripts/screenshot.sh [FILE]      (default: docs/console.png)
#
# Needs root (the console refuses other users) and the packages of
# scripts/setup.sh. Everything it starts is ended before it returns.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs/console.png}")
mkdir -p "$(dirname "$out")"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target zandro reg regtypelib dispcall console_driver >/dev/null
bin="$PWD/build/bin"

TAVRIK_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/tavrik-screenshot-XXXXXX")
export TAVRIK_ROOT
chmod 755 "$TAVRIK_ROOT"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$TAVRIK_ROOT"
}
trap cleanup EXIT

# What an installation writes: the AppID, the three classes, the type
# library and the product key.
reg() { "$bin/reg" "$@" >/dev/null; }
appid='{04E650CE-1841-405B-8858-5DB27C757223}'
libid='{371914AC-3F4F-4734-A89C-79F3FB730C19}'
reg add "HKCR\\AppID\\$appid" /ve /d "ZANDRO 6" /f
reg add "HKCR\\AppID\\$appid" /v LocalService /d "ZANDRO 6" /f
register_class() {
  local name=$1 clsid=$2 key="HKCR\\CLSID\\$2"
  reg add "HKCR\\ZANDRO.$name.1\\CLSID" /ve /d "$clsid" /f
  reg add "HKCR\\ZANDRO.$name\\CLSID" /ve /d "$clsid" /f
  reg add "$key" /ve /d "$name Class" /f
  reg add "$key" /v AppID /d "$appid" /f
  reg add "$key\\LocalServer32" /ve /d "$bin/zandro" /f
  reg add "$key\\TypeLib" /ve /d "$libid" /f
}
register_class TavrikLicMgr '{7EDA8526-267D-4A54-BFE3-190C47C3C027}'
register_class TavrikUser '{D16E0B21-A2FF-4AB5-B1E1-E1573DC4C8BB}'
register_class TavrikUserCollection '{BBBC9444-585B-46B8-8BA8-22A972E59872}'
"$bin/regtypelib" "$bin/zandro" >/dev/null
reg add 'HKLM\Software\Kestrane\Tavrik 6.0' /f

# The server, started by hand; it says when its classes are published.
log="$TAVRIK_ROOT/zandro.log"
"$bin/zandro" >"$log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do
  grep -q '^Service started$' "$log" && break
  sleep 0.1
done
grep -q '^Service started$' "$log" || { cat "$log" >&2; echo "screenshot: zandro did not start" >&2; exit 1; }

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

# A display of our own: -displayfd writes its number once it accepts clients.
exec {xfd}< <(exec Xvfb -displayfd 1 -nolisten tcp -screen 0 1024x768x24 2>/dev/null)
pids+=($!)
read -r -u "$xfd" display
export DISPLAY=":$display" NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory HOME="$TAVRIK_ROOT"

# The console, driven through its commands: one row selected, the picture
# taken, the window closed.
answer=$(printf 'select 1\nscreenshot %s\nclose\n' "$out" | "$bin/console_driver")
case "$answer" in
  *error*|*assert*) echo "$answer" >&2; echo "screenshot: the console failed" >&2; exit 1 ;;
esac
echo "screenshot: $out"
