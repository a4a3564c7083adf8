#!/usr/bin/env bash
# A scripted conversation of 1,000 turns typed into one line client (`kiv-agent client -text`)
# against a running server with the offline mock model bound to `main`: turns per second for each
# hundred turns and overall, and the server's resident memory after each hundred (it should stay
# flat after the first hundred: nothing a turn holds outlives it). With a third argument, a new
# session is opened (`/new`) every that many turns, which tells memory that follows the length
# of one transcript from memory that follows the number of turns. Usage:
# bench/line_client_bench.sh [path/to/kiv-agent] [turns] [turns per session]
set -euo pipefail

bin=${1:-build/kiv-agent}
[[ $bin == /* ]] || bin=$PWD/$bin  # the client runs in a directory of its own
turns=${2:-1000}
per_session=${3:-0}
batch=100
name=line_client_bench
# shellcheck source=server_bench_lib.sh
source "$(dirname "$0")/server_bench_lib.sh"

client_pid=""
stop_client() {
  exec 3>&- 2>/dev/null || true
  if [[ -n $client_pid ]]; then
    kill -TERM "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
    client_pid=""
  fi
}
trap 'stop_client; cleanup' EXIT

for cmd in "provider add mock http://127.0.0.1:9 --kind mock" "model add mock/echo" "model alias set main mock/echo"; do
  # shellcheck disable=SC2086
  HOME=$home "$bin" $cmd >/dev/null || { echo "$name: $cmd failed" >&2; exit 1; }
done

# The client reads the typed lines from a FIFO that this script keeps open between batches.
mkfifo "$home/typed"
mkdir "$home/work"
(cd "$home/work" && HOME=$home exec "$bin" client -text <"$home/typed" >"$home/client.out" 2>"$home/client.err") &
client_pid=$!
exec 3>"$home/typed"

# The number of prompts shown so far: one at the start and one after each line handled.
prompts() { grep -o '] > ' "$home/client.out" 2>/dev/null | wc -l; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status"; }

printf '%-16s %12s %16s\n' "turns" "turns/s" "server RSS"
done_turns=0
extra=0  # prompts of the /new lines
start=${EPOCHREALTIME/./}
first_rss=""
while ((done_turns < turns)); do
  n=$((turns - done_turns < batch ? turns - done_turns : batch))
  t0=${EPOCHREALTIME/./}
  for ((i = 1; i <= n; i++)); do
    if ((per_session > 0 && done_turns + i > 1 && (done_turns + i - 1) % per_session == 0)); then
      printf '/new\n' >&3
      extra=$((extra + 1))
    fi
    printf 'turn %d of the benchmark conversation\n' $((done_turns + i)) >&3
  done
  want=$((done_turns + n + extra + 1))
  deadline=$((SECONDS + 600))
  while (($(prompts) < want)); do
    kill -0 "$client_pid" 2>/dev/null || { echo "$name: the client exited" >&2; cat "$home/client.err" >&2; exit 1; }
    ((SECONDS < deadline)) || { echo "$name: turns $((done_turns + 1))-$((done_turns + n)) took over 600 s" >&2; exit 1; }
    sleep 0.01
  done
  t1=${EPOCHREALTIME/./}
  rss=$(rss_kb)
  [[ -n $first_rss ]] || first_rss=$rss
  awk -v a=$((done_turns + 1)) -v b=$((done_turns + n)) -v n="$n" -v us=$((t1 - t0)) -v kb="$rss" \
    'BEGIN { printf "%-16s %12.1f %13.1f MB\n", a "-" b, n / (us / 1e6), kb / 1024 }'
  done_turns=$((done_turns + n))
done
end=${EPOCHREALTIME/./}
grep -q "chat.send:" "$home/client.err" && { echo "$name: some turns failed:" >&2; grep "chat.send:" "$home/client.err" | head -3 >&2; exit 1; }
answers=$(grep -c 'assistant: \[mock\] turn ' "$home/client.out" || true)
((answers == turns)) || { echo "$name: $answers answers for $turns turns" >&2; exit 1; }
awk -v n="$turns" -v us=$((end - start)) -v a="$first_rss" -v b="$(rss_kb)" \
  'BEGIN { printf "%d turns in %.1f s: %.1f turns/s; server RSS %.1f MB after the first hundred, %.1f MB at the end\n",
           n, us / 1e6, n / (us / 1e6), a / 1024, b / 1024 }'
printf '/exit\n' >&3
exec 3>&-
wait "$client_pid"
client_pid=""
