#!/usr/bin/env bash
# Wall time of `kiv-agent raw-log <id>` against a running server whose session holds 1,000 raw API
# log entries of about 4 KB each (every tenth pinned): process start, TLS, one call carrying ~4 MB,
# the report, exit; against /bin/true measured in the same run. Usage:
# bench/raw_log_bench.sh [path/to/kiv-agent] [runs]
set -euo pipefail

bin=${1:-build/kiv-agent}
runs=${2:-30}
name=raw_log_bench
# shellcheck source=server_bench_lib.sh
source "$(dirname "$0")/server_bench_lib.sh"
# One session of the built-in project and its log, written straight into the server's store (the
# server reads the log from it on every call).
sid=$(HOME=$home sqlite3 "$home/.kiv-agent/agent.db" "PRAGMA busy_timeout = 5000;
  INSERT INTO sessions (title, project_id, created_at, updated_at)
  VALUES ('raw log bench', (SELECT id FROM projects WHERE name = 'local'), 1700000000000, 1700000000000);
  SELECT last_insert_rowid();" | tail -1)
HOME=$home sqlite3 "$home/.kiv-agent/agent.db" "PRAGMA busy_timeout = 5000;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
  INSERT INTO api_log (session_id, direction, bytes, payload, headers, origin, pinned, created_at)
  SELECT $sid, CASE i % 2 WHEN 1 THEN 'request' ELSE 'response' END, 4000,
         '{\"n\":' || printf('%05d', i) || ',\"text\":\"' || substr(replace(hex(zeroblob(2000)), '00', 'ab'), 1, 3980) || '\"}',
         '', '', i % 10 = 0, 1700000000000 + i
  FROM n;" >/dev/null
count=$(HOME=$home "$bin" raw-log "$sid" | grep -c '^=== ')
pinned=$(HOME=$home "$bin" raw-log "$sid" | grep -c ' \[pinned\] ===$')
[[ $count -eq 1000 && $pinned -eq 100 ]] ||
  { echo "$name: raw-log printed $count entries ($pinned pinned), not 1000 (100)" >&2; exit 1; }
bytes=$(HOME=$home "$bin" raw-log "$sid" | wc -c)
echo "raw-log of session $sid: 1000 entries, $bytes bytes of report"

measure "/bin/true" /bin/true
measure "kiv-agent raw-log" "$bin" raw-log "$sid"
