#!/usr/bin/env bash
# The loopback update host for the Windows update test, on the Linux side of wine:
#   update_host_fixture.sh start <state> <port>   makes the CA and key, signs a release, serves it
#   update_host_fixture.sh stop <state>
set -euo pipefail
action=$1 state=$2
here=$(cd "$(dirname "$0")/../.." && pwd)
case "$action" in
  start)
    port=$3
    "$here/demo/make_ca.sh" "$state/ca" >/dev/null
    if [ -f "$state/host.pid" ]; then kill "$(cat "$state/host.pid")" 2>/dev/null || true; fi
    python3 "$here/demo/update_host.py" --state "$state" --port "$port" >"$state/host.log" 2>&1 &
    echo $! >"$state/host.pid"
    for _ in $(seq 100); do
      python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && exit 0
      sleep 0.1
    done
    echo "the update host did not start:" >&2
    cat "$state/host.log" >&2
    exit 1
    ;;
  stop)
    if [ -f "$state/host.pid" ]; then kill "$(cat "$state/host.pid")" 2>/dev/null || true; rm -f "$state/host.pid"; fi
    ;;
esac
