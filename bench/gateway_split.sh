#!/bin/bash
# Where one gateway's stream into JetStream is held (by hand, as root; not part
# of make bench): N agents over the publish stream, each shipping the seeded
# bench journal to a topic of its own, through G gateways (agent i through
# gateway i mod G) into one single-node, file-stored JetStream, every process
# pinned to CPUS. Prints the entries per second of all agents together (from
# their start until each has 100,000 acknowledged), the CPU per entry of the
# gateways and of nats-server over the whole run, and the busiest threads.
#
#   bench/gateway_split.sh BUILD AGENTS [GATEWAYS]      (CPUS=8-12 by default)
#
# GWARGS adds options to every gateway, e.g. GWARGS="-nats-connections 4".
#
# Same rate with 2 agents through 1 gateway as with 1: the gateway, or its one
# NATS connection, holds it; twice the rate through 2 gateways: not nats-server.
set -euo pipefail
B=$(realpath "$1"); N=${2:-1}; GWS=${3:-1}; CPUS=${CPUS:-8-12}
JOURNAL=$B/bench-data/journal-seed1-100000
[ -d "$JOURNAL" ] || { echo "no $JOURNAL: run make bench (or bench/run_bench.py) once" >&2; exit 1; }
D=$(mktemp -d)
NATS=""; GWP=(); AGENTS=()
# Whatever ends the script (its end, a failure, a reader that went away)
# ends what it started.
cleanup() {
  for p in "${AGENTS[@]}" "${GWP[@]}" $NATS; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$D"
}
trap cleanup EXIT
"$(dirname "$0")/../scripts/make-test-certs" "$D/certs" >/dev/null
port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
mkdir "$D/store"; NP=$(port)
taskset -c "$CPUS" /usr/sbin/nats-server -js -sd "$D/store" -a 127.0.0.1 -p "$NP" >"$D/nats.log" 2>&1 & NATS=$!
sleep 0.5
GWPORT=()
for g in $(seq 1 "$GWS"); do
  taskset -c "$CPUS" "$B/kelo-broker" -cert "$D/certs/server.pem" -key "$D/certs/server.key" -listen 127.0.0.1:0 \
    -nats "nats://127.0.0.1:$NP" ${GWARGS:-} >"$D/gw$g.out" 2>"$D/gw$g.err" & GWP+=($!)
  for _ in $(seq 50); do grep -q listening "$D/gw$g.out" && break; sleep 0.1; done
  GWPORT+=("$(sed -n 's/.*:\([0-9]*\)$/\1/p' "$D/gw$g.out")")
done
for a in $(seq 1 "$N"); do
  mkdir "$D/agent$a"; MP=$(port); echo "$MP" >"$D/agent$a/port"
  cat >"$D/agent$a/config.yaml" <<EOT
kelo_link_client: {host: localhost, port: ${GWPORT[$(( (a - 1) % GWS ))]}, stream: true}
pprof: {enable: true, host: 127.0.0.1, port: $MP}
uploader:
  log:
    journal: {path: $JOURNAL}
    window: {max_batch: 100, messages_per_second: 100000000}
    upload_topic: topic$a
    quiet: true
EOT
done
T0=$(date +%s.%N)
for a in $(seq 1 "$N"); do
  SSL_CERT_FILE="$D/certs/ca.pem" taskset -c "$CPUS" "$B/kelo-bot" -cp "$D/agent$a" >"$D/agent$a/log" 2>&1 &
  AGENTS+=($!)
done
for a in $(seq 1 "$N"); do
  MP=$(cat "$D/agent$a/port")
  until [ "$(curl -s "127.0.0.1:$MP/metrics" | sed -n 's/^kelo_entries_published_total //p')" -ge 100000 ] 2>/dev/null; do
    sleep 0.02
  done
done
T1=$(date +%s.%N)
GWT=0; for p in "${GWP[@]}"; do GWT=$((GWT + $(ticks "$p"))); done
NT=$(ticks "$NATS"); HZ=$(getconf CLK_TCK)
python3 -c "t=$T1-$T0; n=$N*100000; print(f'$N agent(s), $GWS gateway(s), cores $CPUS: {n/t:.0f} entries/s in all ({t:.2f} s); '
            f'gateways {$GWT/$HZ*1e6/n:.1f} us/entry, nats-server {$NT/$HZ*1e6/n:.1f} us/entry')"
for p in "${GWP[0]}" "$NATS"; do
  echo -n "busiest threads of $(cat "/proc/$p/comm") (CPU seconds): "
  for t in /proc/"$p"/task/*; do echo "$(ticks "${t#/proc/}" 2>/dev/null || echo 0) $(cat "$t/comm")"; done |
    sort -rn | head -4 | awk -v hz="$HZ" '{printf "%s %.2f; ", $2, $1/hz}'; echo
done
