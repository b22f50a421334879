#!/usr/bin/env bash
# Screen captures of a real VNC server, directly and through the desktop
# client (viewer → client → relay → agent → server, all on loopback): takes
# N captures each way, alternating, and prints the median and mean time of
# each and their ratio.
#
#   bench/vnc_capture.sh [BUILD_DIR] [N]      (defaults: build, 20)
#
# Needs Xvfb, x11vnc and vncsnapshot (scripts/bootstrap.sh installs them).
# Everything it starts is stopped by its ID on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
n=${2:-20}
agent=$build/cmd/kestrun-agent/kestrun-agent
relay_bin=$build/cmd/kestrun-relay/kestrun-relay
for p in "$agent" "$relay_bin"; do
  [ -x "$p" ] || { echo "vnc_capture: $p is not built" >&2; exit 1; }
done
for p in Xvfb x11vnc vncsnapshot; do
  command -v "$p" >/dev/null || { echo "vnc_capture: $p is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrun-vnc-bench.XXXXXX")
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() {  # PATTERN TENTHS FILE
  local _
  for _ in $(seq "$2"); do
    grep -q -- "$1" "$3" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "vnc_capture: no \"$1\" in $3:" >&2
  cat "$3" >&2 || true
  exit 1
}

token=$(openssl rand -hex 16)
"$relay_bin" -listen 127.0.0.1:0 -token "$token" >"$work/relay.log" 2>&1 </dev/null &
pids+=($!)
wait_for "listening on" 100 "$work/relay.log"
relay_url="ws://$(grep -o 'listening on [^ ]*' "$work/relay.log" | head -1 | sed 's/listening on //')"

Xvfb -displayfd 3 -screen 0 1280x800x24 -retro -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 </dev/null &
pids+=($!)
wait_for '[0-9]' 100 "$work/display"
x11vnc -display ":$(tr -dc 0-9 <"$work/display")" -localhost -autoport 5901 -forever -shared -nopw -norc \
  >"$work/x11vnc.out" 2>"$work/x11vnc.log" </dev/null &
pids+=($!)
wait_for "PORT=" 150 "$work/x11vnc.out"
vnc_port=$(sed -n 's/^PORT=//p' "$work/x11vnc.out" | head -1)

"$agent" run -pair -relay "$relay_url" -config "$work/agent" -target "127.0.0.1:$vnc_port" -name bench \
  >"$work/agent.out" 2>"$work/agent.log" </dev/null &
pids+=($!)
wait_for "kestrun-pair:1?" 200 "$work/agent.out"
invite=$(grep -o 'kestrun-pair:1?[^[:space:]]*' "$work/agent.out" | head -1)
flags=(-relay "$relay_url" -token "$token" -config "$work/client")
"$agent" client "${flags[@]}" -pair "$invite" >/dev/null </dev/null
"$agent" client "${flags[@]}" -listen 127.0.0.1:0 >"$work/client.log" 2>&1 </dev/null &
pids+=($!)
wait_for " client at " 100 "$work/client.log"
client_port=$(grep -o 'client at [^ ]*' "$work/client.log" | head -1 | sed 's/.*://')

# One capture; its time in microseconds.
capture() {
  local t0 t1
  t0=$(date +%s%N)
  vncsnapshot -quiet -nocursor "127.0.0.1::$1" "$work/shot.jpg" >/dev/null 2>&1 || {
    echo "vnc_capture: capture through port $1 failed" >&2
    exit 1
  }
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000))
}

capture "$vnc_port" >/dev/null  # warm-up, both ways
capture "$client_port" >/dev/null
size=$(wc -c <"$work/shot.jpg")
: >"$work/direct"
: >"$work/tunnel"
for _ in $(seq "$n"); do
  capture "$vnc_port" >>"$work/direct"
  capture "$client_port" >>"$work/tunnel"
done

stats() {  # FILE → "median mean" in ms
  sort -n "$1" | awk '{ v[NR] = $1; s += $1 }
    END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.1f %.1f\n", m / 1000, s / NR / 1000 }'
}
read -r dmed dmean < <(stats "$work/direct")
read -r tmed tmean < <(stats "$work/tunnel")
echo "VNC screen capture, 1280x800x24, ${size}-byte image, $n captures each way"
printf '%-28s %10s %10s\n' "" "median ms" "mean ms"
printf '%-28s %10s %10s\n' "direct to x11vnc" "$dmed" "$dmean"
printf '%-28s %10s %10s\n' "through client and relay" "$tmed" "$tmean"
awk -v a="$tmed" -v b="$dmed" -v c="$tmean" -v d="$dmean" \
  'BEGIN { printf "ratio (tunnel / direct): median %.2f, mean %.2f\n", a / b, c / d }'
