#!/usr/bin/env bash
# The Debian package on this machine, as an administrator uses it (as root;
# it changes the real system: CI's machine is thrown away after the run):
#   - installs it with apt, checks every file dpkg lists, the machine root's
#     owner and mode, the service entry, the manual pages (man -l, no
#     warnings), the menu entry (desktop-file-validate) and the systemd units
#     (systemd-analyze verify, where systemd is installed);
#   - activates the server through an installed command, adds users and
#     lists them; installs the same package over itself and lists them again;
#   - removes it: no process and no file of it is left, the machine state
#     stays; purges it: /var/lib/tavrik is gone.
# Whatever it started is stopped, and the package purged, also on failure.
#
#   scripts/package_test.sh [PACKAGE.deb]   (default: build-release/package/tavrik_*.deb)
set -euo pipefail
cd "$(dirname "$0")/.."
unset TAVRIK_ROOT  # the installed defaults: /var/lib/tavrik, /run/tavrik

deb=${1:-$(ls build-release/package/tavrik_*.deb 2>/dev/null | head -n 1)}
[ -n "$deb" ] && [ -f "$deb" ] || { echo "package_test: no package (build it with cpack first)" >&2; exit 1; }
deb=$(realpath "$deb")
[ "$(id -u)" = 0 ] || { echo "package_test: needs root" >&2; exit 1; }

fail() { echo "package_test: FAILED: $*" >&2; exit 1; }
# Fails when apt's or dpkg's output holds a warning or an error.
quiet_log() {
  if grep -Ei '^(W|E):|warning|error' "$1" >&2; then fail "$2 reported the lines above"; fi
}
step() { echo "== package_test: $*" >&2; }

# The pids of running processes whose program is one of the package's files
# (also once the file is deleted).
package_pids() {
  local files=$1 pid exe
  for pid in /proc/[0-9]*; do
    exe=$(readlink "$pid/exe" 2>/dev/null) || continue
    exe=${exe% (deleted)}
    if grep -qxF "$exe" "$files"; then echo "${pid#/proc/}"; fi
  done
}

work=$(mktemp -d)
listed="$work/files"
activator=""  # the pid of systemd-socket-activate, while it runs
# Machine state at the installed root without the package (a program run
# without TAVRIK_ROOT made it) is kept aside and put back at the end.
saved=""
if ! dpkg-query -W tavrik >/dev/null 2>&1 && { [ -e /var/lib/tavrik ] || [ -L /var/lib/tavrik ]; }; then
  saved=/var/lib/tavrik.package-test.$$
  echo "package_test: /var/lib/tavrik exists without the package: kept as $saved until the end" >&2
  mv /var/lib/tavrik "$saved"
fi
cleanup() {
  local status=$?
  if [ -n "$activator" ] && kill -0 "$activator" 2>/dev/null; then
    kill -TERM "$activator" 2>/dev/null || true
    wait "$activator" 2>/dev/null || true
  fi
  if dpkg-query -W -f='${Status}' tavrik 2>/dev/null | grep -q 'install ok'; then
    /usr/bin/tavrik-sc stop "ZANDRO 6" >/dev/null 2>&1 || true
    dpkg -L tavrik >"$listed" 2>/dev/null || true
  fi
  # What is still running of the package (a failure half-way) is ended by pid.
  if [ -s "$listed" ]; then
    for pid in $(package_pids "$listed"); do kill -TERM "$pid" 2>/dev/null || true; done
    sleep 1
    for pid in $(package_pids "$listed"); do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  if [ $status -ne 0 ] && dpkg-query -W tavrik >/dev/null 2>&1; then
    dpkg --purge tavrik >/dev/null 2>&1 || true
  fi
  if [ -n "$saved" ] && ! dpkg-query -W tavrik >/dev/null 2>&1 && ! [ -e /var/lib/tavrik ]; then
    mv "$saved" /var/lib/tavrik
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
if dpkg-query -W tavrik >/dev/null 2>&1; then
  step "purging an earlier installation of the package"
  dpkg --purge tavrik
fi

step "install $(basename "$deb")"
apt-get install -y --no-install-recommends "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install"; }
quiet_log "$work/apt.log" "apt-get install"
dpkg -L tavrik >"$listed"
while read -r f; do
  [ -e "$f" ] || fail "dpkg lists $f, which is not there"
done <"$listed"
for p in tavrik-sc tavrik-reg tavrik-eventlog tavrik-dispcall tavrik-regtypelib tavrik-tlbinfo dornavel; do
  [ "$(command -v "$p")" = "/usr/bin/$p" ] || fail "$p is not /usr/bin/$p"
done
# Each installed program runs from where it is (its libraries found).
for p in /usr/bin/tavrik-sc /usr/bin/tavrik-eventlog /usr/bin/tavrik-dispcall /usr/bin/tavrik-regtypelib \
         /usr/bin/tavrik-tlbinfo /usr/bin/dornavel /usr/libexec/tavrik/zandro /usr/libexec/tavrik/tavrik-scm; do
  env -u DISPLAY "$p" --help >/dev/null 2>&1 || fail "$p --help failed"
done
/usr/bin/tavrik-reg '/?' >/dev/null 2>&1 || fail "tavrik-reg /? failed"
[ "$(stat -c '%U %a' /var/lib/tavrik)" = "root 755" ] || fail "/var/lib/tavrik is $(stat -c '%U %a' /var/lib/tavrik), not root 755"
tavrik-sc qc "ZANDRO 6" >"$work/qc"
grep -q 'BINARY_PATH_NAME *: *"\?/usr/libexec/tavrik/zandro"\?$' "$work/qc" || { cat "$work/qc" >&2; fail "the service entry does not run the installed zandro"; }

step "manual pages"
pages=$(grep -E '^/usr/share/man/man[1-9]/.*\.gz$' "$listed")
for p in tavrik-sc tavrik-reg tavrik-eventlog tavrik-dispcall tavrik-regtypelib tavrik-tlbinfo dornavel zandro tavrik-scm; do
  grep -q "/$p\.[1-9]\.gz$" <<<"$pages" || fail "no manual page for $p"
done
for page in $pages; do
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || fail "man -l $page"
  [ -z "$out" ] || fail "man -l $page warns: $out"
  LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null | grep -q '^NAME' || fail "man -l $page shows no NAME"
done

step "menu entry, icons and units"
desktop-file-validate /usr/share/applications/dornavel.desktop || fail "desktop-file-validate"
icons=$(grep -E '^/usr/share/icons/hicolor/[0-9]+x[0-9]+/apps/dornavel\.png$' "$listed")
[ "$(wc -l <<<"$icons")" -ge 6 ] || fail "the menu entry's icon is missing at the usual sizes"
for icon in $icons; do
  # A PNG's width and height: big-endian words at bytes 16 and 20.
  size=$(sed -E 's|.*/([0-9]+)x[0-9]+/apps/.*|\1|' <<<"$icon")
  read -r w h < <(od -An -tu1 -j16 -N8 "$icon" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  [ "$w $h" = "$size $size" ] || fail "$icon is ${w}x$h"
done
if command -v deb-systemd-helper >/dev/null; then
  [ -L /etc/systemd/system/sockets.target.wants/tavrik-scm.socket ] || fail "tavrik-scm.socket is not enabled"
fi
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /lib/systemd/system/tavrik-scm.socket /lib/systemd/system/tavrik-scm.service ||
    fail "systemd-analyze verify"
else
  echo "package_test: systemd-analyze is not installed: the units are not verified" >&2
fi

manager=('set m = create ZANDRO.TavrikLicMgr' 'set u = m.Users')
add_user() { tavrik-dispcall "${manager[@]}" 'set x = create ZANDRO.TavrikUser' "put x.SID = \"$1\"" 'call u.Add(x)'; }
step "activation through tavrik-dispcall: add users and list them"
add_user S-1-22-1-0
add_user S-1-22-1-65534
tavrik-dispcall "${manager[@]}" 'get u.Count' 'each u .SID' >"$work/users"
printf '2\nS-1-22-1-0\nS-1-22-1-65534\n' | diff - "$work/users" || fail "the register lists other users"
tavrik-sc query "ZANDRO 6" | grep -q 'STATE *: 4 ' || fail "the service does not run after activation"
# Another user's client reaches the installed server too (and may not remove).
setpriv --reuid=65534 --regid=65534 --clear-groups tavrik-dispcall "${manager[@]}" 'get u.Count' >"$work/users" 2>&1 ||
  { cat "$work/users" >&2; fail "another user's client cannot reach the server"; }
[ "$(cat "$work/users")" = 2 ] || fail "another user's client counts $(cat "$work/users")"
! setpriv --reuid=65534 --regid=65534 --clear-groups tavrik-dispcall "${manager[@]}" 'call u.Remove(0)' >/dev/null 2>&1 ||
  fail "another user removed a user"

step "install over itself"
apt-get install -y --reinstall --no-install-recommends "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "reinstall"; }
quiet_log "$work/apt.log" "the reinstall"
tavrik-sc query "ZANDRO 6" | grep -q 'STATE *: 1 ' || fail "the service still runs after an upgrade"
tavrik-dispcall "${manager[@]}" 'get u.Count' 'each u .SID' >"$work/users"
printf '2\nS-1-22-1-0\nS-1-22-1-65534\n' | diff - "$work/users" || fail "the register changed across the upgrade"
grep -c '' "$work/users" >/dev/null
tavrik-eventlog --source "ZANDRO 6" >"$work/events"
[ "$(grep -c ' ZANDRO 6 ' "$work/events")" -ge 2 ] || { cat "$work/events" >&2; fail "the event log misses the service's entries"; }

step "socket activation, as the socket unit does it"
# systemd-socket-activate listens on the supervisor's socket and, on the first
# connection, runs the supervisor in its own place with the socket handed
# over (LISTEN_FDS): what tavrik-scm.socket does where systemd runs.
if command -v systemd-socket-activate >/dev/null; then
  lock=/run/tavrik/service/supervisor.lock
  sock=/run/tavrik/service/supervisor.sock
  tavrik-sc stop "ZANDRO 6" >/dev/null 2>&1 || true
  # The supervisor the earlier clients started ends once idle.
  [ ! -e "$lock" ] || flock -w 30 "$lock" true || fail "the supervisor did not end when idle"
  rm -f "$sock"
  systemd-socket-activate -l "$sock" /usr/libexec/tavrik/tavrik-scm --foreground 2>"$work/activator.log" &
  activator=$!
  for _ in $(seq 300); do [ -S "$sock" ] && break; sleep 0.1; done
  [ -S "$sock" ] || { cat "$work/activator.log" >&2; fail "systemd-socket-activate did not listen"; }
  tavrik-dispcall "${manager[@]}" 'get u.Count' >"$work/users" || fail "no answer through the handed-over socket"
  [ "$(cat "$work/users")" = 2 ] || fail "the register counts $(cat "$work/users") through the handed-over socket"
  [ "$(readlink "/proc/$activator/exe")" = /usr/libexec/tavrik/tavrik-scm ] ||
    fail "the first connection did not start the supervisor in the activator's place"
  tavrik-sc stop "ZANDRO 6" >/dev/null
  for _ in $(seq 300); do kill -0 "$activator" 2>/dev/null || break; sleep 0.1; done
  ! kill -0 "$activator" 2>/dev/null || fail "the socket-activated supervisor did not end when idle"
  wait "$activator" || { cat "$work/activator.log" >&2; fail "the socket-activated supervisor failed"; }
  activator=""
  [ -S "$sock" ] || fail "the supervisor removed the socket it was handed"
  rm -f "$sock"
else
  echo "package_test: systemd-socket-activate is not installed: socket activation is not tried" >&2
fi

step "remove"
dpkg -L tavrik >"$listed"
apt-get remove -y tavrik >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get remove"; }
quiet_log "$work/apt.log" "apt-get remove"
pids=$(package_pids "$listed")
[ -z "$pids" ] || fail "processes of the package still run after its removal: $pids"
while read -r f; do
  # Folders shared with other packages (/usr, /usr/bin...) stay.
  if [ -d "$f" ]; then
    case "$f" in */tavrik | */tavrik/*) fail "$f is left after removal" ;; esac
  elif [ -e "$f" ] || [ -L "$f" ]; then
    fail "$f is left after removal"
  fi
done <"$listed"
[ ! -e /run/tavrik ] || fail "/run/tavrik is left after removal"
[ -d /var/lib/tavrik/registry ] || fail "removal took the machine state (only purge does)"

step "purge"
dpkg --purge tavrik >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg --purge"; }
quiet_log "$work/purge.log" "dpkg --purge"
[ ! -e /var/lib/tavrik ] || fail "/var/lib/tavrik is left after purge"
# Nor anything the maintainer scripts made (the socket's enablement, masks).
left=$(find /etc /lib/systemd /usr /var/lib/systemd /run -name '*tavrik*' 2>/dev/null || true)
[ -z "$left" ] || fail "left after purge: $left"
! dpkg-query -W tavrik >/dev/null 2>&1 || fail "dpkg still knows the package after purge"
step "passed"
