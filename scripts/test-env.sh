# Sourced by scripts/test (or on its own): a private runtime folder and
# PulseAudio daemon, and a virtual X display.
zorvik_env_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Waits until a command succeeds (0), the process `pid` has ended (1) or
# `seconds` have passed (2). The bound only guards against a hang: on a
# loaded machine a start takes what it takes.
zorvik_env_wait() {
  local pid=$1 seconds=$2 end
  shift 2
  end=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || { "$@" >/dev/null 2>&1 && return 0; return 1; }
    [ "$SECONDS" -lt "$end" ] || return 2
    sleep 0.05
  done
}

test_env_start() {
  local pa="$zorvik_env_root/tests/env/pulse.pa"
  if [ ! -f "$pa" ]; then
    echo "test: $pa is missing" >&2
    return 1
  fi
  export ZORVIK_TEST_RUNTIME
  ZORVIK_TEST_RUNTIME=$(mktemp -d /tmp/murvane-test.XXXXXX)
  chmod 700 "$ZORVIK_TEST_RUNTIME"
  export XDG_RUNTIME_DIR="$ZORVIK_TEST_RUNTIME"
  export ZORVIK_DATA_DIR="$ZORVIK_TEST_RUNTIME/data"
  export HOME_ORIG="${HOME:-}"
  # Null sinks stand in for the virtual cables and the speakers. The daemon
  # reaches no session bus (a desktop's own sound server holds the
  # PulseAudio name there, and libdbus would find one through the X display
  # without an address), so it never meets another server. Daemonizing
  # returns once the daemon is up, or failed.
  if ! env -u DISPLAY -u WAYLAND_DISPLAY -u PULSE_SERVER \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$ZORVIK_TEST_RUNTIME/no-session-bus" \
    pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n \
    -F "$pa" --log-target=file:"$ZORVIK_TEST_RUNTIME/pulse.log" 2>>"$ZORVIK_TEST_RUNTIME/pulse.log" ||
    ! pactl info >/dev/null 2>&1; then
    echo "test: the PulseAudio daemon did not start" >&2
    cat "$ZORVIK_TEST_RUNTIME/pulse.log" >&2
    return 1
  fi
  # The daemon's audio threads take a real-time class of their own, but its
  # main thread carries every client's sound to them, and the daemon starts
  # it in the ordinary class: on a busy machine it is moved to a real-time
  # class where the system grants it, one below those threads, as the tests'
  # own sound tools are (tests/support/pulse.cpp). The programs under test
  # run as their users run them.
  local pid=""
  [ -f "$ZORVIK_TEST_RUNTIME/pulse/pid" ] && pid=$(tr -dc 0-9 < "$ZORVIK_TEST_RUNTIME/pulse/pid")
  if [ -n "$pid" ] && command -v chrt >/dev/null 2>&1; then chrt -r -p 4 "$pid" 2>/dev/null || true; fi
  if [ -f "$zorvik_env_root/tests/env/asoundrc" ]; then
    export ALSA_CONFIG_PATH="$zorvik_env_root/tests/env/asoundrc"
  fi
}

# The daemon refuses a client's exit request (--disallow-exit keeps tests
# from ending it), so it is stopped by its pid, and waited for.
test_env_stop() {
  [ -n "${ZORVIK_TEST_RUNTIME:-}" ] || return 0
  local pidfile="$ZORVIK_TEST_RUNTIME/pulse/pid" pid=""
  [ -f "$pidfile" ] && pid=$(tr -dc 0-9 < "$pidfile")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
      sleep 0.1
    fi
    if kill -0 "$pid" 2>/dev/null; then echo "test: the PulseAudio daemon $pid is still running" >&2; fi
  fi
  rm -rf "$ZORVIK_TEST_RUNTIME"
}

# A virtual X display with a window manager and a tray for the panel's
# tests. Xvfb picks a free display number; another run that starts at the
# same moment can take the same one, and the Xvfb that loses ends ("server
# already running"), so a start is tried again.
x11_env_start() {
  command -v Xvfb >/dev/null 2>&1 || return 0
  export XDG_DATA_HOME="$ZORVIK_TEST_RUNTIME/xdg-data" XDG_CACHE_HOME="$ZORVIK_TEST_RUNTIME/xdg-cache"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
  local fdfile="$ZORVIK_TEST_RUNTIME/x11-display" xvfb="" up=0 attempt
  for attempt in 1 2 3 4 5; do
    : >"$fdfile"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fdfile" >"$ZORVIK_TEST_RUNTIME/xvfb.log" 2>&1 &
    xvfb=$!
    echo "$xvfb" > "$ZORVIK_TEST_RUNTIME/xvfb.pid"
    # The display number can be out before the server takes clients.
    if zorvik_env_wait "$xvfb" 60 test -s "$fdfile"; then
      export DISPLAY=":$(tr -dc 0-9 < "$fdfile")"
      if zorvik_env_wait "$xvfb" 60 xprop -root; then
        up=1
        break
      fi
    fi
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
    echo "test: Xvfb did not start (attempt $attempt):" >&2
    cat "$ZORVIK_TEST_RUNTIME/xvfb.log" >&2
  done
  [ "$up" = 1 ] || { echo "test: Xvfb did not start" >&2; return 1; }
  export NO_AT_BRIDGE=1
  local wm_up=0 wm status
  for _ in 1 2 3; do
    openbox --sm-disable >"$ZORVIK_TEST_RUNTIME/openbox.log" 2>&1 &
    wm=$!
    echo "$wm" > "$ZORVIK_TEST_RUNTIME/openbox.pid"
    status=0
    zorvik_env_wait "$wm" 60 zorvik_env_has_wm || status=$?
    if [ "$status" = 0 ]; then wm_up=1; break; fi
    kill "$wm" 2>/dev/null || true
    wait "$wm" 2>/dev/null || true
  done
  [ "$wm_up" = 1 ] || { echo "test: openbox did not start" >&2; cat "$ZORVIK_TEST_RUNTIME/openbox.log" >&2; return 1; }
  trayer --edge top --align left --widthtype pixel --width 200 --height 28 --SetDockType true --expand false \
    >"$ZORVIK_TEST_RUNTIME/trayer.log" 2>&1 &
  local tray=$!
  echo "$tray" > "$ZORVIK_TEST_RUNTIME/trayer.pid"
  # The tray's own tests report a missing tray; the rest run without one.
  zorvik_env_wait "$tray" 60 zorvik_env_has_tray ||
    { echo "test: trayer did not start" >&2; cat "$ZORVIK_TEST_RUNTIME/trayer.log" >&2; }
}

zorvik_env_has_wm() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window; }
zorvik_env_has_tray() { xwininfo -root -tree 2>/dev/null | grep -q '"panel": ("panel" "trayer")'; }

x11_env_stop() {
  [ -n "${ZORVIK_TEST_RUNTIME:-}" ] || return 0
  local name pid
  for name in trayer openbox xvfb; do
    [ -f "$ZORVIK_TEST_RUNTIME/$name.pid" ] || continue
    pid=$(tr -dc 0-9 < "$ZORVIK_TEST_RUNTIME/$name.pid")
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  done
}
