# Functions shared by scripts/run.sh and scripts/screenshot.sh (sourced, not
# run). Both register zandro as the service "ZANDRO 6" in a machine root of
# their own ($TAVRIK_ROOT), let activation start it on demand and open the
# console against it. They expect $bin (the built programs) and TAVRIK_ROOT.

# register_zandro: what an installation does: zandro -Service writes the
# AppID, the classes, the type library and the service entry; the product
# key the register lives under is the installation's own.
register_zandro() {
  "$bin/zandro" -Service
  "$bin/reg" add 'HKLM\Software\Kestrane\Tavrik 6.0' /f >/dev/null
}

# supervisor_running: whether the service manager's supervisor of this root
# runs (it holds its lock while it does).
supervisor_running() {
  local lock="$TAVRIK_ROOT/run/service/supervisor.lock"
  [ -e "$lock" ] || return 1
  ! flock -n "$lock" true 2>/dev/null
}

# stop_zandro [quiet]: sc stop "ZANDRO 6" when it runs, then waits until it
# has reported its stop and the supervisor, with nothing left to run, has
# ended. Answers 1 when either is still there after 30 seconds.
stop_zandro() {
  if "$bin/sc" query "ZANDRO 6" 2>/dev/null | grep -q 'STATE *: [234] '; then
    if [ "${1:-}" = quiet ]; then
      "$bin/sc" stop "ZANDRO 6" >/dev/null 2>&1 || true
    else
      echo "\$ sc stop \"ZANDRO 6\""
      "$bin/sc" stop "ZANDRO 6"
    fi
  fi
  for _ in $(seq 300); do
    if ! "$bin/sc" query "ZANDRO 6" 2>/dev/null | grep -q 'STATE *: [234] ' && ! supervisor_running; then
      return 0
    fi
    sleep 0.1
  done
  echo "the service or its supervisor did not end" >&2
  return 1
}

# console_screenshot FILE ROWS: opens the console (dornavel's application,
# run by console_driver so that a script can drive it: it takes the
# console's commands on its standard input) against the server, which
# activation starts when it does not run; waits until it lists ROWS users,
# selects the second, saves its window as FILE (PNG) and closes it. On the
# display in $DISPLAY, or on a private Xvfb when there is none (ended before
# this returns). The console refuses anyone but root.
console_screenshot() {
  local out=$1 rows=$2 display=${DISPLAY:-} xvfb="" xfd answer status=0
  if [ -z "$display" ]; then
    # -displayfd writes the display's number once it accepts clients.
    exec {xfd}< <(exec Xvfb -displayfd 1 -nolisten tcp -screen 0 1024x768x24 2>/dev/null)
    xvfb=$!
    read -r -u "$xfd" display || true
    exec {xfd}<&-
    if [ -z "$display" ]; then
      echo "console: Xvfb did not start" >&2
      return 1
    fi
    display=":$display"
  fi
  answer=$(printf 'waitrows %s\nselect 1\nscreenshot %s\nclose\n' "$rows" "$out" |
             DISPLAY="$display" NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory HOME="$TAVRIK_ROOT" \
             "$bin/console_driver") || status=$?
  if [ -n "$xvfb" ]; then
    kill -TERM "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  case "$answer" in
    *error*|*assert*|*dialog*) status=1 ;;
  esac
  if [ "$status" -ne 0 ] || [ ! -s "$out" ]; then
    echo "$answer" >&2
    echo "console: failed" >&2
    return 1
  fi
}
