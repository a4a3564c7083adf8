# Shared by the shell benchmarks that time one-shot commands against a running server. The caller
# sets `name` (its messages' prefix), `bin` (the kiv-agent executable) and `runs`, then sources
# this file: it starts a server on a free loopback port in a temporary HOME (removed, and the
# server stopped, on every way out) and defines `measure LABEL COMMAND...`.

[[ -x $bin ]] || { echo "$name: no executable at $bin (build the kiv-agent target first)" >&2; exit 1; }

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
  kill -0 "$server_pid" 2>/dev/null || { echo "$name: the server exited" >&2; cat "$home/server.err" >&2; exit 1; }
  sleep 0.1
done
grep -q "msg=listening" "$home/server.err" || { echo "$name: the server is not listening" >&2; exit 1; }

measure() {
  local label=$1
  shift
  HOME=$home "$@" >/dev/null 2>&1 || { echo "$name: $label failed" >&2; exit 1; }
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
