#!/usr/bin/env bash
# The loopback update host for the Windows update test, on the Linux side of wine:
#   update_host_fixture.sh start <state> <port>   makes the CA and key, signs a release, serves it;
#       a second host on <port>-1 serves the same under a CA of its own that nobody trusts
#   update_host_fixture.sh stop <state>
set -euo pipefail
action=$1 state=$2
here=$(cd "$(dirname "$0")/../.." && pwd)
case "$action" in
  start)
    port=$3
    serve() {  # folder port
      "$here/demo/make_ca.sh" "$1/ca" >/dev/null
      if [ -f "$1/host.pid" ]; then kill "$(cat "$1/host.pid")" 2>/dev/null || true; fi
      python3 "$here/demo/update_host.py" --state "$1" --port "$2" >"$1/host.log" 2>&1 &
      echo $! >"$1/host.pid"
      for _ in $(seq 100); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $2), 0.2)" 2>/dev/null && return 0
        sleep 0.1
      done
      echo "the update host on $2 did not start:" >&2
      cat "$1/host.log" >&2
      exit 1
    }
    mkdir -p "$state/untrusted"
    serve "$state" "$port"
    serve "$state/untrusted" "$((port - 1))"
    ;;
  stop)
    for d in "$state" "$state/untrusted"; do
      if [ -f "$d/host.pid" ]; then kill "$(cat "$d/host.pid")" 2>/dev/null || true; rm -f "$d/host.pid"; fi
    done
    ;;
esac
