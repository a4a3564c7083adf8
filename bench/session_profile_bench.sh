#!/usr/bin/env bash
# Wall time of `kiv-agent session profile` against a running server, for a session of 10,000
# model calls (process start, TLS, the store's accounting, the answer over the wire, the report,
# exit), with the bytes of the printed report, and /bin/true measured in the same run; the JSON
# answer's bytes and the parts of the time come from bench/profile_answer_bench. Usage:
# bench/session_profile_bench.sh [path/to/kiv-agent] [runs] [calls]
set -euo pipefail

bin=${1:-build/kiv-agent}
runs=${2:-20}
calls=${3:-10000}
name=session_profile_bench
# shellcheck source=server_bench_lib.sh
source "$(dirname "$0")/server_bench_lib.sh"

# One session of the built-in project whose transcript is a user line, then per call a model
# call (every other one asking for a tool) and the tool's answer, a second apart; two priced
# models alternate, written straight into the server's store.
HOME=$home sqlite3 "$home/.kiv-agent/agent.db" "PRAGMA busy_timeout = 5000;
  INSERT INTO providers (name, kind, base_url, created_at) VALUES ('bench', 'openai', 'http://127.0.0.1:1/v1', 1);
  INSERT INTO models (provider_id, name, created_at) SELECT id, 'small', 1 FROM providers WHERE name = 'bench';
  INSERT INTO models (provider_id, name, created_at) SELECT id, 'large', 1 FROM providers WHERE name = 'bench';
  INSERT INTO model_costs (provider_id, model_name, input, cache_read, cache_write, output, currency, created_at,
                           updated_at)
    SELECT id, 'small', 0.25, 0.025, 0.3, 2, '\$', 1, 1 FROM providers WHERE name = 'bench';
  INSERT INTO model_costs (provider_id, model_name, input, cache_read, cache_write, output, currency, created_at,
                           updated_at)
    SELECT id, 'large', 3, 0.3, 3.75, 15, '\$', 1, 1 FROM providers WHERE name = 'bench';
  INSERT INTO sessions (title, project_id, created_at, updated_at)
    SELECT 'profile bench', id, 1700000000000, 1700000000000 FROM projects WHERE name = 'local';
  INSERT INTO messages (session_id, role, content, created_at)
    SELECT MAX(id), 'user', 'walk the tree and tidy every module', 1700000000000 FROM sessions;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $calls)
  INSERT INTO messages (session_id, role, content, tool_calls, tool_call_id, model_id, tokens_in, tokens_cached,
                        tokens_cache_write, tokens_out, created_at)
    SELECT (SELECT MAX(id) FROM sessions), r.role,
           CASE r.role WHEN 'tool' THEN printf('%0200d', n.i) ELSE 'step ' || n.i END,
           CASE WHEN r.role = 'assistant' AND n.i % 2 = 0 THEN '[{\"id\":\"c' || n.i || '\"}]' ELSE '' END,
           CASE r.role WHEN 'tool' THEN 'c' || n.i ELSE '' END,
           CASE r.role WHEN 'tool' THEN NULL
             ELSE (SELECT id FROM models WHERE name = CASE n.i % 3 WHEN 0 THEN 'large' ELSE 'small' END) END,
           CASE r.role WHEN 'tool' THEN 0 ELSE 2000 + n.i * 17 END,
           CASE r.role WHEN 'tool' THEN 0 ELSE 1000 + n.i * 11 END,
           CASE r.role WHEN 'tool' THEN 0 ELSE n.i % 500 END,
           CASE r.role WHEN 'tool' THEN 0 ELSE 100 + n.i % 400 END,
           1700000000000 + n.i * 1000 + r.k
    FROM n, (SELECT 'assistant' AS role, 0 AS k UNION ALL SELECT 'tool', 500) r
    WHERE r.role = 'assistant' OR n.i % 2 = 0
    ORDER BY n.i, r.k;" >/dev/null
id=$(HOME=$home sqlite3 "$home/.kiv-agent/agent.db" "SELECT MAX(id) FROM sessions;")

report=$(HOME=$home "$bin" session profile "$id")
head -n 1 <<<"$report" | grep -q ": $calls calls" ||
  { echo "$name: session profile did not report $calls calls: $(head -n 1 <<<"$report")" >&2; exit 1; }
rows=$(grep -c '^[0-9]' <<<"$report")
[[ $rows -eq $calls ]] || { echo "$name: the call table has $rows rows, not $calls" >&2; exit 1; }

measure "/bin/true" /bin/true
measure "kiv-agent session profile" "$bin" session profile "$id"
# The size of what the command printed.
printf '%-24s %d bytes printed (%d calls)\n' "report" "$(HOME=$home "$bin" session profile "$id" | wc -c)" "$calls"
