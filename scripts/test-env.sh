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
