#!/usr/bin/env bash
# Runs the test program (the first argument) in a desktop of its own: an X
# server (Xvfb, on the display it picks itself), a private session bus, and
# home, data, configuration, cache and runtime folders in a temporary folder.
# No window manager: GNOME Files runs without one.
set -euo pipefail

prog=$1
root=$(mktemp -d /tmp/zumro-nautilus-XXXXXX)
xvfb_pid=""

# Ends what this run left running: Xvfb, and whatever runs with a home inside
# $root (the bus, GNOME Files and the services the bus started for it).
cleanup() {
  local env pid
  for env in /proc/[0-9]*/environ; do
    pid=${env#/proc/}
    pid=${pid%/environ}
    [[ $pid != "$$" ]] || continue
    if tr '\0' '\n' 2>/dev/null <"$env" | grep -q "^HOME=$root/"; then
      kill "$pid" 2>/dev/null || true
    fi
  done
  if [[ -n $xvfb_pid ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT

unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE
mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache"
mkdir -m 0700 "$root/run"
export HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config \
  XDG_CACHE_HOME=$root/cache XDG_RUNTIME_DIR=$root/run
# GNOME Files reads the accessibility bus, through which the test watches it.
export GTK_A11Y=atspi

Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 3>"$root/display" 2>/dev/null &
xvfb_pid=$!
# Xvfb writes the display's number once it accepts connections.
for _ in $(seq 100); do [[ -s $root/display ]] && break; sleep 0.1; done
if [[ ! -s $root/display ]]; then
  echo "nautilus_env.sh: Xvfb did not start" >&2
  exit 1
fi
DISPLAY=:$(cat "$root/display")
export DISPLAY

ZUMRO_NAUTILUS_BED=1 timeout --kill-after=5 280 dbus-run-session -- "$prog"
