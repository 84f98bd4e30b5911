#!/usr/bin/env bash
# The system's main job, as far as it is built: install, build, register the
# server in a machine root of its own under build/, start it, add users,
# list them by name and remove one with dispcall, stop the server cleanly
# and show the register it leaves in the registry.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

bin="$PWD/build/bin"
# Every piece of machine state (registry hives, sockets, the running-class
# table) lives under this root; the real machine is not touched.
export TAVRIK_ROOT="$PWD/build/run-root"
rm -rf "$TAVRIK_ROOT"
mkdir -p "$TAVRIK_ROOT"

reg() { "$bin/reg" "$@" >/dev/null; }
dispcall() {
  printf '$ dispcall'
  printf " '%s'" "$@"
  printf '\n'
  "$bin/dispcall" "$@"
}

appid='{04E650CE-1841-405B-8858-5DB27C757223}'
libid='{371914AC-3F4F-4734-A89C-79F3FB730C19}'

# What the product's installation writes (zandro -Service will write it
# itself once registration is built): the AppID naming the local service,
# the three classes with their ProgIDs, the type library with the automation
# interfaces the marshaller needs, and the product key of the register.
echo "== registering zandro under $TAVRIK_ROOT"
reg add "HKCR\\AppID\\$appid" /ve /d "ZANDRO 6" /f
reg add "HKCR\\AppID\\$appid" /v LocalService /d "ZANDRO 6" /f
reg add "HKCR\\AppID\\$appid" /v ServiceParameters /d "-Service" /f
register_class() {
  local name=$1 clsid=$2
  local key="HKCR\\CLSID\\$clsid"
  reg add "HKCR\\ZANDRO.$name.1" /ve /d "$name Class" /f
  reg add "HKCR\\ZANDRO.$name.1\\CLSID" /ve /d "$clsid" /f
  reg add "HKCR\\ZANDRO.$name" /ve /d "$name Class" /f
  reg add "HKCR\\ZANDRO.$name\\CLSID" /ve /d "$clsid" /f
  reg add "HKCR\\ZANDRO.$name\\CurVer" /ve /d "ZANDRO.$name.1" /f
  reg add "$key" /ve /d "$name Class" /f
  reg add "$key" /v AppID /d "$appid" /f
  reg add "$key\\ProgID" /ve /d "ZANDRO.$name.1" /f
  reg add "$key\\VersionIndependentProgID" /ve /d "ZANDRO.$name" /f
  reg add "$key\\Programmable" /f
  reg add "$key\\LocalServer32" /ve /d "$bin/zandro" /f
  reg add "$key\\TypeLib" /ve /d "$libid" /f
}
register_class TavrikLicMgr '{7EDA8526-267D-4A54-BFE3-190C47C3C027}'
register_class TavrikUser '{D16E0B21-A2FF-4AB5-B1E1-E1573DC4C8BB}'
register_class TavrikUserCollection '{BBBC9444-585B-46B8-8BA8-22A972E59872}'
"$bin/regtypelib" "$bin/zandro"
reg add 'HKLM\Software\Kestrane\Tavrik 6.0' /f

# Started by hand it serves as a local server (the service manager would
# start it as the service "ZANDRO 6"); its standard output tells when its
# classes are published.
echo "== starting zandro"
log="$TAVRIK_ROOT/zandro.log"
"$bin/zandro" >"$log" 2>&1 &
zandro=$!
trap 'kill "$zandro" 2>/dev/null || true; wait "$zandro" 2>/dev/null || true' EXIT
for _ in $(seq 300); do
  grep -q '^Service started$' "$log" && break
  kill -0 "$zandro" 2>/dev/null || { cat "$log"; echo "zandro ended before it served" >&2; exit 1; }
  sleep 0.1
done
grep -q '^Service started$' "$log" || { echo "zandro did not start serving" >&2; exit 1; }
cat "$log"

manager=(
  'set m = create ZANDRO.TavrikLicMgr'
  'set u = m.Users'
)
add() {  # add SID [NAME]: a user as the printing component registers one
  local stmts=("${manager[@]}" 'set x = create ZANDRO.TavrikUser' "put x.SID = \"$1\"")
  [ $# -gt 1 ] && stmts+=("put x.Name = \"$2\"")
  stmts+=('call u.Add(x)')
  dispcall "${stmts[@]}"
}

echo "== adding users (root and nobody by their Unix SIDs, one terminal-server user by name)"
add S-1-22-1-0
add S-1-22-1-65534
add S-1-5-21-1004336348-1177238915-682003330-1001 "TSCLIENT\\\\alice"  # \\ in dispcall text
add S-1-22-1-0   # already registered: accepted, nothing changes

echo "== the register, by name"
dispcall "${manager[@]}" 'get u.Count' 'each u .Name'

echo "== removing the second user while another client listens, then listing again"
listener_log="$TAVRIK_ROOT/listener.log"
"$bin/dispcall" "${manager[@]}" 'listen u count 1 timeout 30' >"$listener_log" 2>&1 &
listener=$!
for _ in $(seq 300); do
  grep -q '^listening$' "$listener_log" && break
  sleep 0.1
done
dispcall "${manager[@]}" 'call u.Remove(1)' 'get u.Count' 'each u .SID'
wait "$listener"
sed 's/^/listener: /' "$listener_log"

echo "== stopping zandro"
kill -TERM "$zandro"
status=0
wait "$zandro" || status=$?
trap - EXIT
echo "zandro ended with exit code $status"

echo "== the register it left in the registry"
"$bin/reg" query 'HKLM\Software\Kestrane\Tavrik 6.0' /s
exit "$status"
