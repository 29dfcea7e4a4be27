#!/usr/bin/env bash
# Runs the keyring test program (the first argument) once on each session bus
# its cases need, every bus private to this run, with its home, data,
# configuration and runtime folders in a temporary folder of its own:
#   keyring  gnome-keyring with its "login" collection unlocked
#   prompt   the same with an X server (Xvfb), so that unlocking shows a
#            prompt, which nobody answers
#   empty    gnome-keyring started by the bus, without any keyring
#   none     a bus that can start no service at all
#   silent   a bus with a Secret Service stand-in that never replies
# After the prompt and silent runs, whose keyring calls are abandoned while
# they wait, the program must still have ended promptly.
set -euo pipefail

prog=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../tests/testbed/session_lib.sh
source "$here/../../../tests/testbed/session_lib.sh"
root=$(mktemp -d /tmp/zumro-keyring-XXXXXX)
xvfb_pid=""
trap session_cleanup EXIT

unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
export NO_AT_BRIDGE=1

# Points HOME and the XDG folders at fresh folders for one bus (in the
# subshell that starts it: gnome-keyring is started by the bus, so they must
# be set before the bus starts).
fresh_home() {
  local d=$root/$1
  mkdir -p "$d/home" "$d/data" "$d/config" "$d/cache"
  mkdir -m 0700 "$d/run"
  export HOME=$d/home XDG_DATA_HOME=$d/data XDG_CONFIG_HOME=$d/config \
    XDG_CACHE_HOME=$d/cache XDG_RUNTIME_DIR=$d/run
}

# Starts the stand-in on the current bus, waits until it owns its name, then
# runs the rest of the arguments.
with_silent_service='ready=$1; shift
  /usr/bin/python3 "'"$here"'/silent_secret_service.py" "$ready" &
  for _ in $(seq 100); do [ -s "$ready" ] && break; sleep 0.1; done
  [ -s "$ready" ] || { echo "keyring_env.sh: the stand-in did not start" >&2; exit 1; }
  exec "$@"'

failed=0
# run <bus> <suite> <longest seconds> <command that runs the program>...
run() {
  local bus=$1 suite=$2 limit=$3
  shift 3
  echo "=== $suite on bus \"$bus\"" >&2
  local start=$SECONDS status=0
  (
    fresh_home "$bus"
    ZUMRO_KEYRING_BED=$bus exec timeout --kill-after=5 120 "$@" "$prog" --gtest_filter="$suite.*"
  ) || status=$?
  local took=$((SECONDS - start))
  echo "=== $suite ended after ${took}s" >&2
  if ((status != 0)); then
    echo "keyring_env.sh: $suite failed (status $status)" >&2
    failed=1
  elif ((took > limit)); then
    echo "keyring_env.sh: $suite took ${took}s, more than ${limit}s: the program did not end promptly" >&2
    failed=1
  fi
}

run keyring RealKeyringTest 60 dbus-run-session -- sh -c "$session_with_keyring" sh
run empty NoCollectionTest 30 dbus-run-session --
run none NoSecretServiceTest 30 dbus-run-session --config-file="$here/no_services.conf" --
# The calls abandoned here wait up to 25 s for their replies.
run silent SilentKeyringTest 20 dbus-run-session --config-file="$here/no_services.conf" -- \
  sh -c "$with_silent_service" sh "$root/silent.pid"

# An X server for the unlock prompt; the bus passes DISPLAY on to the prompter
# it starts. The prompt waits forever, so a program held up by it would not end.
session_start_xvfb keyring_env.sh
run prompt LockedKeyringTest 25 dbus-run-session -- sh -c "$session_with_keyring" sh

exit "$failed"
