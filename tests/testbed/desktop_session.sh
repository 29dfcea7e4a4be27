#!/usr/bin/env bash
# Runs a test program in a desktop session of its own:
#
#   desktop_session.sh [--display] [--keyring] [--bus-config FILE] PROGRAM [ARGS...]
#
# Always: a private session bus (dbus-run-session) and home, data,
# configuration, cache and runtime folders in a fresh temporary folder.
# --display: an X server (Xvfb) on the display it picks itself, no window
#   manager, and GTK's accessibility on the bus, through which tests watch
#   GNOME Files.
# --keyring: gnome-keyring on the bus with its "login" collection unlocked.
# --bus-config: the bus's configuration file instead of the session's own
#   (dbus-run-session --config-file), such as one that starts no service.
# The program finds the session's kinds in $ZUMRO_DESKTOP_SESSION ("bus",
# then "display" and "keyring" as asked, blank-separated). Whatever ran with
# a home inside the temporary folder is ended afterwards.
set -euo pipefail

display=0
keyring=0
bus=()
while (($# > 0)); do
  case $1 in
    --display) display=1 ;;
    --keyring) keyring=1 ;;
    --bus-config)
      bus=(--config-file="$2")
      shift
      ;;
    *) break ;;
  esac
  shift
done

root=$(mktemp -d /tmp/zumro-session-XXXXXX)
xvfb_pid=""

# The bus's services (the keyring daemon may miss the end of a short-lived
# bus) carry the session's HOME: end them by it.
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

unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL NO_AT_BRIDGE
mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache"
mkdir -m 0700 "$root/run"
# Set before the bus starts: the services it starts use them.
export HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config \
  XDG_CACHE_HOME=$root/cache XDG_RUNTIME_DIR=$root/run
kinds="bus"

if ((display)); then
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 3>"$root/display" 2>/dev/null &
  xvfb_pid=$!
  # Xvfb writes the display's number once it takes connections.
  for _ in $(seq 100); do [[ -s $root/display ]] && break; sleep 0.1; done
  if [[ ! -s $root/display ]]; then
    echo "desktop_session.sh: Xvfb did not start" >&2
    exit 1
  fi
  DISPLAY=:$(cat "$root/display")
  export DISPLAY GTK_A11Y=atspi
  kinds+=" display"
else
  export NO_AT_BRIDGE=1
fi

start=()
if ((keyring)); then
  start=(sh -c 'printf %s zumro-test-password |
    gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null &&
    exec "$@"' sh)
  kinds+=" keyring"
fi

ZUMRO_DESKTOP_SESSION=$kinds timeout --kill-after=5 280 dbus-run-session "${bus[@]}" -- "${start[@]}" "$@"
