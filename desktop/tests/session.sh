#!/usr/bin/env bash
# Runs a command inside a private X server (Xvfb) and a private session bus (dbus-run-session), both
# started here and ended with it. The desktop program's end-to-end tests run under it.
set -uo pipefail
for tool in Xvfb dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "session.sh: $tool is not installed" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
if ! read -r -t 60 display <"$work/display"; then
  echo "session.sh: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display"
export NO_AT_BRIDGE=1
dbus-run-session -- "$@" 2> >(grep -v 'dbus-daemon\[' >&2)
exit $?
