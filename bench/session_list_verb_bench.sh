#!/usr/bin/env bash
# Wall time of `kiv-agent session list` against a running server holding 1,000 sessions (process
# start, TLS, one call, the listing, exit), against /bin/true measured in the same run. Usage:
# bench/session_list_verb_bench.sh [path/to/kiv-agent] [runs]
set -euo pipefail

bin=${1:-build/kiv-agent}
runs=${2:-100}
name=session_list_verb_bench
# shellcheck source=server_bench_lib.sh
source "$(dirname "$0")/server_bench_lib.sh"
# 1,000 sessions of the built-in project, written straight into the server's store (the server
# reads every list from it).
HOME=$home sqlite3 "$home/.kiv-agent/agent.db" "PRAGMA busy_timeout = 5000;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
  INSERT INTO sessions (title, project_id, created_at, updated_at)
  SELECT 'bench session ' || i, (SELECT id FROM projects WHERE name = 'local'), 1700000000000 + i, 1700000000000 + i
  FROM n;" >/dev/null
count=$(HOME=$home "$bin" session list | wc -l)
[[ $count -eq 1000 ]] || { echo "session_list_verb_bench: session list printed $count lines, not 1000" >&2; exit 1; }

measure "/bin/true" /bin/true
measure "kiv-agent session list" "$bin" session list
