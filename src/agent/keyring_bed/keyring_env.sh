#!/usr/bin/env bash
# Runs the test program (the first argument) on a session bus of its own with
# gnome-keyring's "login" collection unlocked, its home, data, configuration,
# cache and runtime folders in a temporary folder of its own.
set -euo pipefail

prog=$1
root=$(mktemp -d /tmp/zumro-agent-keyring-XXXXXX)

# Ends what this run left running (the bus and the keyring daemon, which may
# miss the end of a short-lived bus): whatever runs with a home inside $root.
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
  rm -rf "$root"
}
trap cleanup EXIT

unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
export NO_AT_BRIDGE=1
mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache"
mkdir -m 0700 "$root/run"
# Set before the bus starts: the keyring daemon it starts uses them.
export HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config \
  XDG_CACHE_HOME=$root/cache XDG_RUNTIME_DIR=$root/run

ZUMRO_KEYRING_BED=keyring timeout --kill-after=5 240 dbus-run-session -- sh -c \
  'printf %s zumro-test-password |
     gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null &&
   exec "$@"' sh "$prog"
