#!/usr/bin/env bash
# Runs a test program in a desktop session of its own:
#
#   desktop_session.sh [--display] [--keyring] [--bus-config FILE] [--limit SECONDS]
#                      PROGRAM [ARGS...]
#
# Always: a private session bus (dbus-run-session) and home, data,
# configuration, cache and runtime folders in a fresh temporary folder.
# --display: an X server (Xvfb) on the display it picks itself, no window
#   manager, and GTK's accessibility on the bus, through which tests watch
#   GNOME Files.
# --keyring: gnome-keyring on the bus with its "login" collection unlocked.
# --bus-config: the bus's configuration file instead of the session's own
#   (dbus-run-session --config-file), such as one that starts no service.
# --limit: how long the program may run before it is ended (280 s, within
#   ctest's 300 s; a test given more by ctest says so here too).
# The program finds the session's kinds in $ZUMRO_DESKTOP_SESSION ("bus",
# then "display" and "keyring" as asked, blank-separated). Whatever ran with
# a home inside the temporary folder is ended afterwards.
set -euo pipefail

display=0
keyring=0
bus=()
limit=280
while (($# > 0)); do
  case $1 in
    --display) display=1 ;;
    --keyring) keyring=1 ;;
    --bus-config)
      bus=(--config-file="$2")
      shift
      ;;
    --limit)
      limit=$2
      shift
      ;;
    *) break ;;
  esac
  shift
done

# shellcheck source=session_lib.sh
source "$(cd "$(dirname "$0")" && pwd)/session_lib.sh"
root=$(mktemp -d /tmp/zumro-session-XXXXXX)
xvfb_pid=""
trap session_cleanup EXIT

unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL NO_AT_BRIDGE
mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache"
mkdir -m 0700 "$root/run"
# Set before the bus starts: the services it starts use them.
export HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config \
  XDG_CACHE_HOME=$root/cache XDG_RUNTIME_DIR=$root/run
kinds="bus"

if ((display)); then
  session_start_xvfb desktop_session.sh -screen 0 1280x1024x24
  export GTK_A11Y=atspi
  kinds+=" display"
else
  export NO_AT_BRIDGE=1
fi

start=()
if ((keyring)); then
  start=(sh -c "$session_with_keyring" sh)
  kinds+=" keyring"
fi

ZUMRO_DESKTOP_SESSION=$kinds timeout --kill-after=5 "$limit" dbus-run-session "${bus[@]}" -- "${start[@]}" "$@"
