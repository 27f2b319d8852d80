#!/bin/sh
# Runs a program inside a private D-Bus session with an unlocked
# gnome-keyring (a throwaway login keyring in a temporary home), so that the
# Secret Service the program meets is real but not the user's.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
    printf %s varnel-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    VARNEL_TEST_KEYRING=1 "$@"' sh "$@"
