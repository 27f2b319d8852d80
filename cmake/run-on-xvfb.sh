#!/bin/sh
# run-on-xvfb.sh [-dpi N] [-screen WxH] COMMAND [ARG...]
#   Runs COMMAND on a fresh Xvfb (a 1280x1024x24 screen at 96 dpi, or N dpi,
#   or W x H pixels) with
#   DISPLAY set to it, stops the server after it and ends with COMMAND's
#   status. The server picks a free display number itself and reports it
#   once it accepts clients (-displayfd), so that tests started together
#   never race for one (xvfb-run -a tests a lock file and then starts the
#   server, which two runs can do at once): the X tests need no lock and run
#   side by side. As with xvfb-run, only a client holding the server's
#   random cookie (XAUTHORITY, a file only this user reads) may connect,
#   and only through the local socket.
set -u

dpi=96
screen=1280x1024
while :; do
    case "${1:-}" in
    -dpi) dpi=$2; shift 2 ;;
    -screen) screen=$2; shift 2 ;;
    *) break ;;
    esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/varnel-xvfb.XXXXXX") || exit 1
server=
stop() {
    [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    rm -rf "$work"
}
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
trap 'stop; exit 129' HUP

mkfifo "$work/display" || { stop; exit 1; }
# The server takes every cookie of its file whatever display the entry
# names; the entry for the display it picks is added for the clients below.
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export XAUTHORITY="$work/auth"
: >"$XAUTHORITY"
xauth -q -f "$XAUTHORITY" add :0 . "$cookie" || { stop; exit 1; }
Xvfb -displayfd 3 -nolisten tcp -auth "$XAUTHORITY" -screen 0 "${screen}x24" -dpi "$dpi" \
    3>"$work/display" >"$work/server.log" 2>&1 &
server=$!
# Written once the server is ready; an end of file if it failed to start.
read -r display <"$work/display"
if [ -z "${display:-}" ]; then
    echo "run-on-xvfb.sh: Xvfb did not start:" >&2
    cat "$work/server.log" >&2
    stop
    exit 1
fi

xauth -q -f "$XAUTHORITY" add ":$display" . "$cookie" || { stop; exit 1; }
DISPLAY=:$display "$@"
status=$?
stop
exit $status
