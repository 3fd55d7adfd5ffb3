#!/usr/bin/env bash
# Runs a command in a private desktop session of its own: an Xvfb display on a free number, the openbox
# window manager, a private session bus (no service activation) and, with --keyring, an unlocked
# gnome-keyring on that bus. HOME and the XDG folders point into a fresh temporary folder. Everything
# started here is stopped when the command ends; the command's exit status is returned.
#
#   desktop-session.sh [--keyring] [--no-bus] -- command [args...]
#
# --no-bus runs the command with a session bus address that leads nowhere.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
deadline_s=20

if [ "${1:-}" = "--inner" ]; then
  # Inside dbus-run-session: start the keyring when asked, then run the command.
  shift
  keyring=0
  if [ "$1" = "--keyring" ]; then keyring=1; shift; fi
  [ "$1" = "--" ] && shift
  if [ "$keyring" = 1 ]; then
    echo "the keyring daemon" >"$VELARN_SESSION_WORK/stage"
    # A newline, not an empty string: the daemon then creates and unlocks a login keyring. It never
    # claims the bus when it can reach a display, so it is started without one.
    eval "$(echo "" | env -u DISPLAY timeout "$deadline_s" gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    # The daemon may take the secrets service's name on the bus after it has answered; the bus starts
    # no service itself, so the command waits for the name (the watchdog names this stage if it stalls).
    echo "the keyring's name on the bus" >"$VELARN_SESSION_WORK/stage"
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
      sleep 0.05
    done
  fi
  touch "$VELARN_SESSION_WORK/ready"
  exec "$@"
fi

keyring=""
no_bus=0
while [ $# -gt 0 ]; do
  case "$1" in
    --keyring) keyring="--keyring"; shift ;;
    --no-bus) no_bus=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done

work="$(mktemp -d /tmp/velarn-session-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Each stage of the set-up is bounded where it can be; should one still stall, the watchdog names it
# on stderr, so a test that times out says where.
stage() { echo "$1" >"$work/stage"; }
export VELARN_SESSION_WORK="$work"
stage "the X server"
(
  # The sleep holds none of the test's output, and ends with the watchdog.
  sleep $((deadline_s * 3)) >/dev/null 2>&1 &
  trap 'kill $! 2>/dev/null; exit 0' TERM
  wait $!
  [ -e "$work/ready" ] || echo "desktop-session: still at $(cat "$work/stage" 2>/dev/null) after $((deadline_s * 3)) s" >&2
) &
pids+=("$!")

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
export XDG_CACHE_HOME="$work/home/cache" XDG_STATE_HOME="$work/home/state" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# Settings stay in memory: nothing of a test reaches a settings daemon.
export NO_AT_BRIDGE=1 GTK_USE_PORTAL=0 GDK_BACKEND=x11 GSETTINGS_BACKEND=memory XDG_SESSION_TYPE=x11
unset WAYLAND_DISPLAY SESSION_MANAGER

# Xvfb picks a free display number and writes it to the pipe once it accepts clients.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=("$!")
if ! read -r -t "$deadline_s" number <"$work/display"; then
  echo "desktop-session: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"

stage "the window manager"
# Ready once it has announced itself on the root window. A loaded machine can take long for that, so
# the wait lasts up to a bound rather than a count of tries; xprop is bounded too, as a busy server
# can keep it waiting. On a loaded machine the window manager sometimes fails to open a display that
# has just started; it is started again then.
wm_pid=
wm_starts=0
start_wm() {
  openbox --sm-disable >>"$work/wm.log" 2>&1 &
  wm_pid=$!
  pids+=("$wm_pid")
  wm_starts=$((wm_starts + 1))
}
start_wm
wm_ready=0
wm_started=$SECONDS
wm_deadline=$((SECONDS + deadline_s * 4))
while ((SECONDS < wm_deadline)); do
  if timeout 5 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
    wm_ready=1
    break
  fi
  if ! kill -0 "$wm_pid" 2>/dev/null; then
    ((wm_starts < 5)) || break
    start_wm
  fi
  sleep 0.05
done
if [ "$wm_ready" = 0 ] || ((SECONDS - wm_started > deadline_s / 2 || wm_starts > 1)); then
  echo "desktop-session: the window manager $( ((wm_ready)) && echo started || echo "did not start"):" \
    "$((SECONDS - wm_started)) s, $wm_starts start(s)" >&2
  cat "$work/wm.log" >&2
  ((wm_ready)) || cat "$work/xvfb.log" >&2
fi
((wm_ready)) || exit 1

if [ "$no_bus" = 1 ]; then
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
  touch "$work/ready"
  "$@"
  exit $?
fi
stage "the session bus"
dbus-run-session --config-file="$here/session-bus.conf" -- "$0" --inner $keyring -- "$@"
