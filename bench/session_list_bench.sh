#!/usr/bin/env bash
# Wall time of `kiv-agent session list` against a running server holding 1,000 sessions (process
# start, TLS, one call, the listing, exit), against /bin/true measured in the same run. Usage:
# bench/session_list_bench.sh [path/to/kiv-agent] [runs]
set -euo pipefail

bin=${1:-build/kiv-agent}
runs=${2:-100}
[[ -x $bin ]] || { echo "session_list_bench: no executable at $bin (build the kiv-agent target first)" >&2; exit 1; }

# A temporary HOME: the server's first run writes the login the client then uses.
home=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT

# A free loopback port, taken from the kernel.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
HOME=$home "$bin" server -host "127.0.0.1:$port" -alias bench -listen "127.0.0.1:$port" </dev/null \
  >"$home/server.out" 2>"$home/server.err" &
server_pid=$!
for ((i = 0; i < 300; i++)); do
  grep -q "msg=listening" "$home/server.err" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { echo "session_list_bench: the server exited" >&2; cat "$home/server.err" >&2; exit 1; }
  sleep 0.1
done
grep -q "msg=listening" "$home/server.err" || { echo "session_list_bench: the server is not listening" >&2; exit 1; }
# 1,000 sessions of the built-in project, written straight into the server's store (the server
# reads every list from it).
HOME=$home sqlite3 "$home/.kiv-agent/agent.db" "PRAGMA busy_timeout = 5000;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
  INSERT INTO sessions (title, project_id, created_at, updated_at)
  SELECT 'bench session ' || i, (SELECT id FROM projects WHERE name = 'local'), 1700000000000 + i, 1700000000000 + i
  FROM n;" >/dev/null
count=$(HOME=$home "$bin" session list | wc -l)
[[ $count -eq 1000 ]] || { echo "session_list_bench: session list printed $count lines, not 1000" >&2; exit 1; }

measure() {
  local label=$1
  shift
  HOME=$home "$@" >/dev/null 2>&1 || { echo "session_list_bench: $label failed" >&2; exit 1; }
  local total=0 worst=0 t0 t1 d
  for ((i = 0; i < runs; i++)); do
    t0=${EPOCHREALTIME/./}
    HOME=$home "$@" >/dev/null 2>&1
    t1=${EPOCHREALTIME/./}
    d=$((t1 - t0))
    total=$((total + d))
    ((d > worst)) && worst=$d
  done
  awk -v l="$label" -v t="$total" -v n="$runs" -v w="$worst" \
    'BEGIN { printf "%-24s mean %7.2f ms   max %7.2f ms   (%d runs)\n", l, t / n / 1e3, w / 1e3, n }'
}

measure "/bin/true" /bin/true
measure "kiv-agent session list" "$bin" session list
