#!/usr/bin/env bash
# Runs a command inside a private Xvfb display (and an openbox window manager with --wm), then stops them.
#   with_xvfb.sh [--size WxHxD] [--wm] -- command args...
# Listing a GoogleTest program's tests needs no display, so that runs directly.
set -uo pipefail

size=1280x800x24
wm=0
while (($#)); do
  case "$1" in
    --size) size=$2; shift 2 ;;
    --wm) wm=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
for arg in "$@"; do
  [[ $arg == --gtest_list_tests ]] && exec "$@"
done

dir=$(mktemp -d)
xvfb_pid=
wm_pid=
cleanup() {
  [[ -n $wm_pid ]] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Xvfb picks a free display itself and writes its number to the pipe once it accepts clients.
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 "$size" -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb_pid=$!
if ! read -r -t 20 number <"$dir/display"; then
  echo "with_xvfb: Xvfb did not start" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"
export XAUTHORITY=/dev/null
# The command's session is this X display, whatever desktop started it (a Wayland one is refused as a host).
export XDG_SESSION_TYPE=x11
unset WAYLAND_DISPLAY

if ((wm)); then
  openbox --sm-disable >/dev/null 2>&1 &
  wm_pid=$!
  # The window manager is up once it has claimed the screen's manager selection.
  for _ in $(seq 200); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
  done
fi

"$@"
exit $?
