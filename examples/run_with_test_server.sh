#!/bin/sh
# Runs a command against a test basecall server started for it alone: the server listens on a
# fresh ipc:// address, the command runs once the server accepts requests, with that address
# appended to its arguments, and the server is stopped afterwards, also when the command fails.
# The command's exit status is the script's.
#
#   run_with_test_server.sh <test server program> <command> [<argument>...]
set -eu

if [ $# -lt 2 ]; then
    echo "usage: $0 <test server program> <command> [<argument>...]" >&2
    exit 2
fi
server_program=$1
shift

work=$(mktemp -d)
server_pid=
stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap stop_server EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The server prints its address on its first line once it accepts requests; the pipe is held
# open on descriptor 3 until the end, so the server never writes into a closed pipe.
mkfifo "$work/ready"
"$server_program" --endpoint "ipc://$work/server.sock" >"$work/ready" &
server_pid=$!
exec 3<"$work/ready"
if ! read -r address <&3; then
    echo "$0: the test server did not start" >&2
    exit 1
fi

"$@" "$address"
