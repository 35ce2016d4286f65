#!/bin/sh
# Runs a command with a runtime folder of its own (XDG_RUNTIME_DIR), removed afterwards.
# Desktop services name their sockets there by display number (the accessibility bus:
# at-spi/bus_N): without it they share ~/.cache, and a test's bus launcher still shutting down
# removes the socket of the next test that got the same display number.
dir=$(mktemp -d "${TMPDIR:-/tmp}/kronvik-runtime.XXXXXX") || exit 1
XDG_RUNTIME_DIR=$dir "$@"
status=$?
rm -rf "$dir"
exit "$status"
