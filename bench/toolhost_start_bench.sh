#!/usr/bin/env bash
# A headless tool host against a running server on loopback: wall time from the process's start
# to its registration line on standard output (resolve, spool root and job runner, TLS dial,
# git identity, registration), and the resident memory of the host once it has sat idle for two
# seconds. Each run uses a name of its own, so no run waits for the server to drop the last one.
# Usage: bench/toolhost_start_bench.sh [path/to/kiv-agent] [runs]
set -euo pipefail

bin=${1:-build/kiv-agent}
runs=${2:-20}
name=toolhost_start_bench
# shellcheck source=server_bench_lib.sh
source "$(dirname "$0")/server_bench_lib.sh"

host_pid=""
stop_host() {
  if [[ -n $host_pid ]]; then
    kill -KILL "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
    host_pid=""
  fi
}
trap 'stop_host; cleanup' EXIT

# With a git identity the registration is the host's only line on standard output.
printf '[user]\n\tname = Bench\n\temail = bench@example.test\n' >"$home/.gitconfig"
fifo=$home/host.out
mkfifo "$fifo"
# Held open for reading and writing, so that no host ever writes into a pipe without a reader.
exec 3<>"$fifo"
total=0 worst=0 rss_total=0 rss_worst=0
for ((i = 0; i < runs; i++)); do
  t0=${EPOCHREALTIME/./}
  HOME=$home "$bin" tool-host -name "bench-$i" >"$fifo" 2>>"$home/host.err" &
  host_pid=$!
  # The first line the host writes is its registration.
  if ! read -r -t 30 first <&3; then
    echo "$name: run $i did not register" >&2
    tail -5 "$home/host.err" >&2
    exit 1
  fi
  t1=${EPOCHREALTIME/./}
  [[ $first == "tool host registered: bench-$i "* ]] || { echo "$name: unexpected line: $first" >&2; exit 1; }
  d=$((t1 - t0))
  total=$((total + d))
  ((d > worst)) && worst=$d
  sleep 2
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$host_pid/status")
  rss_total=$((rss_total + rss))
  ((rss > rss_worst)) && rss_worst=$rss
  stop_host
done
awk -v t="$total" -v n="$runs" -v w="$worst" \
  'BEGIN { printf "%-28s mean %7.2f ms   max %7.2f ms   (%d runs)\n", "start to registration", t / n / 1e3, w / 1e3, n }'
awk -v t="$rss_total" -v n="$runs" -v w="$rss_worst" \
  'BEGIN { printf "%-28s mean %7.1f MiB  max %7.1f MiB  (%d runs)\n", "idle resident memory", t / n / 1024, w / 1024, n }'
