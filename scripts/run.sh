#!/usr/bin/env bash
# The system's main job: install, build, and run it in a machine root of its
# own under build/ (the real machine is not touched):
#   - register zandro as the service "ZANDRO 6" (zandro -Service), as the
#     product's installation does, and make the product key;
#   - let the first client's activation start the service on demand through
#     the service manager; add users, list them by name, remove one while
#     another client listens; show the service with sc while it runs;
#   - stop it with sc stop;
#   - open the console against the server, which activation starts again on
#     demand (on a private Xvfb when there is no display), save its window
#     and close it; stop the service again;
#   - show the event log of the run and the register left in the registry.
# Needs root: registration writes the machine's registry and service
# manager, and the console refuses anyone else. Nothing is left running.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target zandro tavrik-scm sc eventlog reg dispcall dornavel console_driver

bin="$PWD/build/bin"
# Every piece of machine state (registry hives, service database, event
# log, sockets, the running-class table) lives under this root.
export TAVRIK_ROOT="$PWD/build/run-root"
rm -rf "$TAVRIK_ROOT"
mkdir -p "$TAVRIK_ROOT"
. scripts/run_lib.sh

listener=""
cleanup() {
  if [ -n "$listener" ]; then
    kill -TERM "$listener" 2>/dev/null || true
    wait "$listener" 2>/dev/null || true
  fi
  stop_zandro quiet || true
}
trap cleanup EXIT

show() {  # runs a built program after printing its command line
  local program=$1
  shift
  printf '$ %s' "$program"
  printf " '%s'" "$@"
  printf '\n'
  "$bin/$program" "$@"
}
dispcall() {
  printf '$ dispcall'
  printf " '%s'" "$@"
  printf '\n'
  "$bin/dispcall" "$@"
}

echo "== registering zandro as the service \"ZANDRO 6\" under $TAVRIK_ROOT"
show zandro -Service
echo "== the product key the register lives under (the installation makes it)"
show reg add 'HKLM\Software\Kestrane\Tavrik 6.0' /f
show sc qc "ZANDRO 6"
show reg query 'HKCR\AppID\{04E650CE-1841-405B-8858-5DB27C757223}'
"$bin/sc" query "ZANDRO 6" | grep STATE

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

echo "== adding users: the first client's activation starts the service on demand"
add S-1-22-1-0
add S-1-22-1-65534
add S-1-5-21-1004336348-1177238915-682003330-1001 "TSCLIENT\\\\alice"  # \\ in dispcall text
add S-1-22-1-0   # already registered: accepted, nothing changes

echo "== the service while it runs"
show sc query "ZANDRO 6"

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
listener=""
sed 's/^/listener: /' "$listener_log"

echo "== stopping the service"
stop_zandro
"$bin/sc" query "ZANDRO 6" | grep -E 'STATE|WIN32_EXIT_CODE'

echo "== the console against the server, which activation starts again on demand"
# The register keeps SIDs only: a name given at Add lives as long as the
# server that was given it, so after this start the console shows what the
# account lookup finds for each SID (the SID itself when nothing does).
shot="$TAVRIK_ROOT/console.png"
console_screenshot "$shot" 2
echo "console window saved as $shot, and the console closed"
"$bin/sc" query "ZANDRO 6" | grep STATE
stop_zandro

echo "== the event log of the run"
show eventlog --source "ZANDRO 6"

echo "== the register left in the registry"
"$bin/reg" query 'HKLM\Software\Kestrane\Tavrik 6.0' /s
trap - EXIT
