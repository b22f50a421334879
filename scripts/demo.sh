#!/usr/bin/env bash
# The main job, end to end on this machine: sets up a fresh machine, builds,
# starts the development relay on loopback and runs the agent against it in
# the foreground with a throw-away configuration directory. The agent comes
# online and shows a pairing QR code and its URI; press Enter for a fresh
# code, Ctrl-C to stop both.
#
# Environment: KESTRUN_DEMO_PORT (default 18080), KESTRUN_DEMO_TOKEN (the
# relay's client access token, default a random one, printed).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh

cmake -S . -B build -G Ninja -Wno-dev >/dev/null
cmake --build build --target kestrun-agent kestrun-relay

port=${KESTRUN_DEMO_PORT:-18080}
token=${KESTRUN_DEMO_TOKEN:-$(openssl rand -hex 16)}
config=$(mktemp -d "${TMPDIR:-/tmp}/kestrun-demo.XXXXXX")

build/cmd/kestrun-relay/kestrun-relay -listen "127.0.0.1:$port" -token "$token" &
relay=$!
cleanup() {
  kill "$relay" 2>/dev/null || true
  wait "$relay" 2>/dev/null || true
  rm -rf "$config"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# Wait (bounded) for the relay to listen.
for _ in $(seq 50); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done

echo "relay: ws://127.0.0.1:$port  (client access token: $token)" >&2
echo "configuration: $config" >&2
status=0
build/cmd/kestrun-agent/kestrun-agent run -pair -relay "ws://127.0.0.1:$port" -config "$config" || status=$?
exit $status
