#!/usr/bin/env bash
# Start-up cost of a one-shot command: wall time from process start to exit of
# `kiv-agent version` and `kiv-agent help`, against /bin/true (the cost of starting any process
# here) and a C++ hello world (the cost of loading the C++ runtime); then `kiv-agent version`
# and `node -e 0` run in pairs, one after the other, with the ratio of the two.
# Usage: bench/startup_bench.sh [path/to/kiv-agent] [runs]
set -euo pipefail

bin=${1:-build/kiv-agent}
runs=${2:-100}
[[ -x $bin ]] || { echo "startup_bench: no executable at $bin (build the kiv-agent target first)" >&2; exit 1; }

# A temporary HOME so that nothing of the caller's is read.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

# One run of a command line; sets `took` to its wall time in microseconds (EPOCHREALTIME, so the
# clock costs no process of its own).
took=0
run_once() {
  local t0 t1
  t0=${EPOCHREALTIME/./}
  HOME=$home "$@" >/dev/null 2>&1 || true
  t1=${EPOCHREALTIME/./}
  took=$((t1 - t0))
}

# The median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs one command line $runs times; prints the median, the mean and the slowest run in ms.
measure() {
  local label=$1
  shift
  run_once "$@"  # warm the page cache
  local times=() total=0 worst=0
  for ((i = 0; i < runs; i++)); do
    run_once "$@"
    times+=("$took")
    total=$((total + took))
    ((took > worst)) && worst=$took
  done
  local med
  med=$(printf '%s\n' "${times[@]}" | median)
  awk -v l="$label" -v m="$med" -v t="$total" -v n="$runs" -v w="$worst" \
    'BEGIN { printf "%-24s median %7.2f ms   mean %7.2f ms   max %7.2f ms   (%d runs)\n", l, m / 1e3, t / n / 1e3, w / 1e3, n }'
}

measure "/bin/true" /bin/true
# The floor for any program on the C++ runtime: the dynamic loader's work for libstdc++ alone.
if command -v c++ >/dev/null 2>&1; then
  printf '#include <iostream>\nint main() { std::cout << "hi\\n"; }\n' >"$home/hello.cc"
  if c++ -O2 -o "$home/hello" "$home/hello.cc" 2>/dev/null; then
    measure "C++ hello world" "$home/hello"
  fi
fi
measure "kiv-agent version" "$bin" version
measure "kiv-agent help" "$bin" help
measure "kiv-agent help job" "$bin" help job

# Paired with node: each round runs both, so a change of the machine's load falls on both alike.
# The ratio is taken of the medians and, per round, of the pair (its median given).
if ! command -v node >/dev/null 2>&1; then
  echo "version vs node -e 0      skipped: no node on PATH"
  exit 0
fi
run_once "$bin" version
run_once node -e 0
kiv=() nodes=() ratios=()
for ((i = 0; i < runs; i++)); do
  run_once "$bin" version
  k=$took
  run_once node -e 0
  kiv+=("$k")
  nodes+=("$took")
  ratios+=("$(awk -v a="$k" -v b="$took" 'BEGIN { printf "%.4f", a / b }')")
done
km=$(printf '%s\n' "${kiv[@]}" | median)
nm=$(printf '%s\n' "${nodes[@]}" | median)
rm_=$(printf '%s\n' "${ratios[@]}" | median)
awk -v k="$km" -v n="$nm" -v r="$rm_" -v runs="$runs" 'BEGIN {
  printf "version vs node -e 0      kiv-agent %.2f ms, node %.2f ms (medians, %d pairs): %.3fx; median of the pairs %.3fx\n",
    k / 1e3, n / 1e3, runs, k / n, r }'
