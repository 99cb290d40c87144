# Sourced by scripts/test: a private runtime folder and PulseAudio daemon.
test_env_start() {
  export ZORVIK_TEST_RUNTIME
  ZORVIK_TEST_RUNTIME=$(mktemp -d /tmp/murvane-test.XXXXXX)
  chmod 700 "$ZORVIK_TEST_RUNTIME"
  export XDG_RUNTIME_DIR="$ZORVIK_TEST_RUNTIME"
  export ZORVIK_DATA_DIR="$ZORVIK_TEST_RUNTIME/data"
  export HOME_ORIG="${HOME:-}"
  if [ -f "$root/tests/env/pulse.pa" ]; then
    # Null sinks stand in for the virtual cables and the speakers.
    pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n \
      -F "$root/tests/env/pulse.pa" --log-target=file:"$ZORVIK_TEST_RUNTIME/pulse.log" 2>/dev/null
    for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl info >/dev/null 2>&1 || { echo "test: the PulseAudio daemon did not start" >&2; cat "$ZORVIK_TEST_RUNTIME/pulse.log" >&2; return 1; }
  fi
  if [ -f "$root/tests/env/asoundrc" ]; then
    export ALSA_CONFIG_PATH="$root/tests/env/asoundrc"
  fi
}

# The daemon refuses a client's exit request (--disallow-exit keeps tests
# from ending it), so it is stopped by its pid, and waited for.
test_env_stop() {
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
# tests. Xvfb picks a free display number (other test runs may hold some).
x11_env_start() {
  command -v Xvfb >/dev/null 2>&1 || return 0
  export XDG_DATA_HOME="$ZORVIK_TEST_RUNTIME/xdg-data" XDG_CACHE_HOME="$ZORVIK_TEST_RUNTIME/xdg-cache"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
  local fdfile="$ZORVIK_TEST_RUNTIME/x11-display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fdfile" >"$ZORVIK_TEST_RUNTIME/xvfb.log" 2>&1 &
  echo $! > "$ZORVIK_TEST_RUNTIME/xvfb.pid"
  for _ in $(seq 100); do [ -s "$fdfile" ] && break; sleep 0.05; done
  [ -s "$fdfile" ] || { echo "test: Xvfb did not start" >&2; cat "$ZORVIK_TEST_RUNTIME/xvfb.log" >&2; return 1; }
  export DISPLAY=":$(tr -dc 0-9 < "$fdfile")"
  export NO_AT_BRIDGE=1
  # The display number can be out before the server takes clients.
  for _ in $(seq 100); do xprop -root >/dev/null 2>&1 && break; sleep 0.05; done
  local wm_up=0
  for _ in 1 2 3; do
    openbox --sm-disable >"$ZORVIK_TEST_RUNTIME/openbox.log" 2>&1 &
    echo $! > "$ZORVIK_TEST_RUNTIME/openbox.pid"
    for _ in $(seq 100); do
      if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window; then wm_up=1; break; fi
      sleep 0.05
    done
    [ "$wm_up" = 1 ] && break
    kill "$(cat "$ZORVIK_TEST_RUNTIME/openbox.pid")" 2>/dev/null || true
  done
  [ "$wm_up" = 1 ] || { echo "test: openbox did not start" >&2; cat "$ZORVIK_TEST_RUNTIME/openbox.log" >&2; return 1; }
  trayer --edge top --align left --widthtype pixel --width 200 --height 28 --SetDockType true --expand false \
    >"$ZORVIK_TEST_RUNTIME/trayer.log" 2>&1 &
  echo $! > "$ZORVIK_TEST_RUNTIME/trayer.pid"
  for _ in $(seq 100); do xwininfo -root -tree 2>/dev/null | grep -q '"panel": ("panel" "trayer")' && break; sleep 0.05; done
}

x11_env_stop() {
  local name pid
  for name in trayer openbox xvfb; do
    [ -f "$ZORVIK_TEST_RUNTIME/$name.pid" ] || continue
    pid=$(tr -dc 0-9 < "$ZORVIK_TEST_RUNTIME/$name.pid")
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  done
}
