#!/usr/bin/env bash
# Runs the keyring test program (the first argument) once on each session bus
# its cases need, each a desktop session of its own (desktop_session.sh: a
# private bus, and home, data, configuration and runtime folders in a fresh
# temporary folder):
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
session=$here/../../../tests/testbed/desktop_session.sh
root=$(mktemp -d /tmp/zumro-keyring-XXXXXX)
trap 'rm -rf "$root"' EXIT

# Starts the stand-in on the current bus, waits until it owns its name, then
# runs the rest of the arguments.
with_silent_service='ready=$1; shift
  /usr/bin/python3 "'"$here"'/silent_secret_service.py" "$ready" &
  for _ in $(seq 100); do [ -s "$ready" ] && break; sleep 0.1; done
  [ -s "$ready" ] || { echo "keyring_env.sh: the stand-in did not start" >&2; exit 1; }
  exec "$@"'

# Runs the rest of the arguments, then writes the time to the first.
noting_the_end='ended=$1; shift
  status=0
  "$@" || status=$?
  date +%s >"$ended"
  exit "$status"'
# As a program of its own, for desktop_session.sh to run.
noting_the_end=(sh -c "$noting_the_end")

failed=0
# run <bus> <suite> <longest seconds> <desktop_session.sh options and a
# command that runs the program>...
run() {
  local bus=$1 suite=$2 limit=$3
  shift 3
  echo "=== $suite on bus \"$bus\"" >&2
  local start status=0
  start=$(date +%s)
  rm -f "$root/ended"
  # The end is noted inside the session, before it is taken down.
  ZUMRO_KEYRING_BED=$bus timeout --kill-after=5 120 "$session" "$@" "${noting_the_end[@]}" sh \
    "$root/ended" "$prog" --gtest_filter="$suite.*" || status=$?
  [[ -s $root/ended ]] || date +%s >"$root/ended"
  local took=$(($(cat "$root/ended") - start))
  echo "=== $suite ended after ${took}s" >&2
  if ((status != 0)); then
    echo "keyring_env.sh: $suite failed (status $status)" >&2
    failed=1
  elif ((took > limit)); then
    echo "keyring_env.sh: $suite took ${took}s, more than ${limit}s: the program did not end promptly" >&2
    failed=1
  fi
}

run keyring RealKeyringTest 60 --keyring
run empty NoCollectionTest 30
run none NoSecretServiceTest 30 --bus-config "$here/no_services.conf"
# The calls abandoned here wait up to 25 s for their replies.
run silent SilentKeyringTest 20 --bus-config "$here/no_services.conf" \
  sh -c "$with_silent_service" sh "$root/silent.pid"
# The bus passes DISPLAY on to the prompter it starts. The prompt waits
# forever, so a program held up by it would not end.
run prompt LockedKeyringTest 25 --display --keyring

exit "$failed"
