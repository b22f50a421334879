#!/usr/bin/env bash
# The main job, end to end on this machine:
#
#   1. installs what it needs (scripts/bootstrap.sh main) and builds,
#      showing its progress;
#   2. starts the relay on loopback with a fresh access token;
#   3. picks a real VNC server: the desktop's own when one answers on
#      127.0.0.1:5900, else x11vnc on a virtual X display started here;
#   4. runs the agent against the relay with that server as its target;
#   5. pairs a desktop client from the invite the agent prints, exactly as a
#      phone would from the QR code;
#   6. measures the relay with `kestrun-agent bench`, when that is built;
#   7. leaves the client listening, prints the command that points a VNC
#      viewer at it, and checks the path once with a screen capture.
#
# Ctrl-C (or SIGTERM) stops everything it started and removes its files.
# Needs no terminal: it reads nothing from standard input.
#
# Environment:
#   KESTRUN_DEMO_PORT     the relay's port (default 18080)
#   KESTRUN_DEMO_LISTEN   where the client accepts viewers (default 127.0.0.1:13389)
#   KESTRUN_DEMO_TOKEN    the relay's access token (default a random one)
#   KESTRUN_DEMO_ONESHOT  when set to 1, end after the check instead of
#                         waiting for Ctrl-C
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh main
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -Wno-dev >/dev/null
fi
echo "demo: building kestrun-agent and kestrun-relay (a minute or two the first time)" >&2
mkdir -p build
if ! cmake --build build --target kestrun-agent kestrun-relay 2>&1 | tee build/demo-build.log |
     scripts/progress.sh demo >&2; then
  tail -n 40 build/demo-build.log >&2
  echo "demo: the build failed (whole log: build/demo-build.log)" >&2
  exit 1
fi

agent=build/cmd/kestrun-agent/kestrun-agent
relay_bin=build/cmd/kestrun-relay/kestrun-relay
port=${KESTRUN_DEMO_PORT:-18080}
listen=${KESTRUN_DEMO_LISTEN:-127.0.0.1:13389}
token=${KESTRUN_DEMO_TOKEN:-$(openssl rand -hex 16)}
relay_url="ws://127.0.0.1:$port"
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrun-demo.XXXXXX")

say() { echo "demo: $*" >&2; }

# Every process started here, stopped by its ID in reverse order.
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'say stopping; exit 0' INT TERM

fail() {
  say "$1"
  [ -n "${2:-}" ] && [ -f "$2" ] && sed 's/^/  | /' "$2" >&2
  exit 1
}

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits up to $2 tenths of a second for `grep -q $1 $3`.
wait_for() {
  local _
  for _ in $(seq "$2"); do
    if grep -q -- "$1" "$3" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# ---- relay -------------------------------------------------------------------
"$relay_bin" -listen "127.0.0.1:$port" -token "$token" >"$work/relay.log" 2>&1 </dev/null &
pids+=($!)
wait_for "listening on" 100 "$work/relay.log" || fail "the relay did not start:" "$work/relay.log"
say "relay $relay_url (access token $token)"

# ---- the VNC server ------------------------------------------------------------
if answers 5900; then
  target=127.0.0.1:5900
  say "using the VNC server that answers on $target"
else
  # Xvfb chooses a free display and writes its number to fd 3; the classic
  # root weave gives the capture something to show.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -retro -nolisten tcp \
    3>"$work/display" >"$work/xvfb.log" 2>&1 </dev/null &
  pids+=($!)
  wait_for '[0-9]' 100 "$work/display" || fail "Xvfb did not start:" "$work/xvfb.log"
  display=":$(tr -dc 0-9 <"$work/display")"
  # A port in 5901-5999, so that the agent reports the protocol as VNC.
  x11vnc -display "$display" -localhost -autoport 5901 -forever -shared -nopw -norc \
    >"$work/x11vnc.out" 2>"$work/x11vnc.log" </dev/null &
  pids+=($!)
  wait_for "PORT=" 150 "$work/x11vnc.out" || fail "x11vnc did not start:" "$work/x11vnc.log"
  target="127.0.0.1:$(sed -n 's/^PORT=//p' "$work/x11vnc.out" | head -1)"
  say "x11vnc serves virtual display $display on $target"
fi

# ---- the agent -------------------------------------------------------------------
"$agent" run -pair -relay "$relay_url" -config "$work/agent" -target "$target" -name "Demo computer" \
  >"$work/agent.out" 2>"$work/agent.log" </dev/null &
pids+=($!)
wait_for "online as" 200 "$work/agent.log" || fail "the agent did not come online:" "$work/agent.log"
wait_for "kestrun-pair:1?" 100 "$work/agent.out" || fail "the agent showed no invite:" "$work/agent.log"
invite=$(grep -o 'kestrun-pair:1?[^[:space:]]*' "$work/agent.out" | head -1)
say "agent online; its invite (the QR code's text): $invite"

# ---- pairing a desktop client --------------------------------------------------------
client_flags=(-relay "$relay_url" -token "$token" -config "$work/client")
"$agent" client "${client_flags[@]}" -pair "$invite" </dev/null >&2

# ---- the relay measured ----------------------------------------------------------
if "$agent" bench -h >/dev/null 2>&1; then
  say "kestrun-agent bench through the relay:"
  "$agent" bench -relay "$relay_url" -token "$token" </dev/null >&2 || say "bench failed (see above)"
else
  say "kestrun-agent bench is not built yet; skipped"
fi

# ---- the client, listening -----------------------------------------------------------
"$agent" client "${client_flags[@]}" -listen "$listen" >"$work/client.log" 2>&1 </dev/null &
client_pid=$!
pids+=($client_pid)
wait_for " client at " 100 "$work/client.log" || fail "the client did not start listening:" "$work/client.log"
address=$(grep -o 'client at [^ ]* ' "$work/client.log" | head -1 | sed 's/client at //; s/ $//')
host=${address%:*}
lport=${address##*:}

# One capture through the whole path: viewer, client, relay, agent, server.
if vncsnapshot -quiet -nocursor "$host::$lport" "$work/check.jpg" >/dev/null 2>&1; then
  say "checked: a screen capture through the tunnel came back ($(wc -c <"$work/check.jpg") bytes)"
else
  fail "a screen capture through the tunnel failed:" "$work/client.log"
fi

echo
echo "The remote desktop is at $address. Point a VNC viewer at it:"
echo
echo "    vncviewer $host::$lport"
echo
if ! command -v vncviewer >/dev/null; then
  say "no vncviewer on this machine: apt-get install tigervnc-viewer (or xtightvncviewer) brings one"
fi
say "logs in $work (removed on exit); Ctrl-C stops everything"
if [ "${KESTRUN_DEMO_ONESHOT:-}" = 1 ]; then exit 0; fi
tail -f "$work/client.log" >&2 &
pids+=($!)
wait "$client_pid" || true
fail "the client ended:" "$work/client.log"
