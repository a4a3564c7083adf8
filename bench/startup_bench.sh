#!/usr/bin/env bash
# Start-up cost of a one-shot command: wall time from process start to exit of
# `kiv-agent version` and `kiv-agent help`, against /bin/true (the cost of starting any process
# here) and a C++ hello world (the cost of loading the C++ runtime). startup_pair_bench sets
# `kiv-agent version` against `node -e 0`.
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
