#!/usr/bin/env bash
# The main job, end to end: installs what is missing, builds the program and
# its test servers, starts the bundled Admin API simulator (HTTPS, 250 records
# of each endpoint type) and a local TCP receiver, runs one `--once` sync of all
# four endpoint types as CEF lines in RFC 5424 envelopes, shows what arrived
# and the checkpoint files written, then stops what it started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j"${QLS_JOBS:-2}" quvela-log-sync quvela_api_simulator tcp_line_receiver

work=$(mktemp -d /tmp/quvela-demo.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

wait_for_file() {
  for _ in $(seq 100); do [[ -s "$1" ]] && return 0; sleep 0.1; done
  echo "timed out waiting for $1" >&2
  return 1
}

# Throw-away TLS material. The program trusts only the system's CA store, so
# it runs in a private mount namespace whose /etc/ssl/certs holds the test CA.
bash scripts/make-test-certs.sh "$work/certs" >/dev/null
mkdir -p "$work/trust"
cp "$work/certs/ca.pem" "$work/trust/ca-certificates.crt"

# Credentials reach the program and the simulator through the environment.
export QLS_SIM_SYSTEM_TOKEN="demo-system-token-$RANDOM$RANDOM"
export QLS_SIM_SECRET_KEY="demo-secret-key-$RANDOM$RANDOM$RANDOM"
export QUVELA_SYSTEM_TOKEN=$QLS_SIM_SYSTEM_TOKEN
export QUVELA_SECRET_KEY=$QLS_SIM_SECRET_KEY

build/tools/quvela_api_simulator --cert "$work/certs/server.pem" --key "$work/certs/server.key" \
  --port-file "$work/api.port" --records 250 &
pids+=($!)
build/tools/tcp_line_receiver --port-file "$work/siem.port" --output "$work/received.log" \
  --stats-file "$work/received.stats" &
pids+=($!)
wait_for_file "$work/api.port"
wait_for_file "$work/siem.port"

mkdir -p "$work/config"
cat >"$work/config/config.yaml" <<YAML
log:
  debug: false
global:
  secret_source: env
quvela:
  api_server: https://localhost:$(cat "$work/api.port")
  system_token: QUVELA_SYSTEM_TOKEN
  secret_key: QUVELA_SECRET_KEY
sync_jobs:
  - id: demo
    quvela_endpoints:
      - type: activity
      - type: audit
      - type: authentication
      - type: phone
    per_page: 100
    target:
      hostname: 127.0.0.1
      port: $(cat "$work/siem.port")
      protocol: TCP
      format: cef
      envelope: rfc5424
YAML

echo "== quvela-log-sync --once"
status=0
unshare -m sh -c 'mount --bind "$1" /etc/ssl/certs && shift && exec "$@"' _ "$work/trust" \
  "$root/build/quvela-log-sync" --once --config-dir-path "$work/config" \
  --logs-dir-path "$work/logs" --checkpoints-dir-path "$work/checkpoints" || status=$?
echo "exit status: $status"

echo
echo "== program log ($work/logs/quvela-log-sync.log, first and last lines)"
head -n 4 "$work/logs/quvela-log-sync.log"
echo "..."
tail -n 4 "$work/logs/quvela-log-sync.log"
echo
echo "== receiver: $(cat "$work/received.stats")"
for type in activity audit authentication phone; do
  printf '%-15s %s lines\n' "$type" "$(grep -c " quvela-log-sync - $type - " "$work/received.log" || true)"
done
echo "first line:"
head -n 1 "$work/received.log"
echo
echo "== checkpoint files ($work/checkpoints)"
ls -l "$work/checkpoints"
cat "$work/checkpoints"/*.json
exit "$status"
