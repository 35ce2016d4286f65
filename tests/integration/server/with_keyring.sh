#!/bin/sh
# Runs a command on a private session bus with a throw-away, unlocked keyring.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  printf "kronvik-test" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1 || true
  "$@"' sh "$@"
