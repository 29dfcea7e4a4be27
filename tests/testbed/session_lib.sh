# The pieces of the private desktop sessions that desktop_session.sh sets
# up, sourced by it. A script sets $root, its temporary folder, and
# xvfb_pid="" before it uses them.

# Ends what the run started and left running: whatever runs with a home
# inside $root (the buses, the keyring daemons, which may miss the end of a
# short-lived bus, their prompters, stand-ins), the X server, then $root.
session_cleanup() {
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

# session_start_xvfb <script name> [Xvfb arguments...]
# Starts an X server on the display it picks itself and exports DISPLAY;
# ends the script when the server does not come up.
session_start_xvfb() {
  local who=$1
  shift
  Xvfb -displayfd 3 -nolisten tcp -noreset "$@" 3>"$root/display" 2>/dev/null &
  xvfb_pid=$!
  # Xvfb writes the display's number once it takes connections.
  for _ in $(seq 100); do [[ -s $root/display ]] && break; sleep 0.1; done
  if [[ ! -s $root/display ]]; then
    echo "$who: Xvfb did not start" >&2
    exit 1
  fi
  DISPLAY=:$(cat "$root/display")
  export DISPLAY
}

# For sh -c "$session_with_keyring" sh COMMAND...: starts gnome-keyring on
# the current bus with a "login" keyring, unlocked by its password on
# standard input, then runs COMMAND.
session_with_keyring='printf %s zumro-test-password |
  gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null &&
  exec "$@"'
