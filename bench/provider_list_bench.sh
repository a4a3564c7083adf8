#!/usr/bin/env bash
# Wall time of `kiv-agent provider list` against a running server (process start, TLS, one call,
# exit), against /bin/true and `node -e 0` measured in the same run. Usage:
# bench/provider_list_bench.sh [path/to/kiv-agent] [runs]
set -euo pipefail

bin=${1:-build/kiv-agent}
runs=${2:-100}
name=provider_list_bench
# shellcheck source=server_bench_lib.sh
source "$(dirname "$0")/server_bench_lib.sh"
HOME=$home "$bin" provider add local "http://127.0.0.1:$port/v1" --kind mock >/dev/null
HOME=$home "$bin" provider add remote https://api.example.test/v1 - --kind openai <<<"sk-bench" >/dev/null

measure "/bin/true" /bin/true
if command -v node >/dev/null 2>&1; then measure "node -e 0" node -e 0; fi
measure "kiv-agent provider list" "$bin" provider list
