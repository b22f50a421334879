#!/usr/bin/env bash
# Builds the libFuzzer targets when needed and runs each for SECONDS
# (default 60) over its seed corpus in fuzz/corpus/. Usage:
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# The build directory is build-fuzz/, or the one KESTRUN_FUZZ_BUILD names
# (configured with -DKESTRUN_FUZZ=ON and clang). Inputs that find new
# coverage are kept in BUILD/fuzz/corpus/WHAT (the seeds in the repository
# stay as they are); an input that crashes a target or breaks one of its
# checks is saved in BUILD/fuzz/findings/ and makes the script exit 1.
# One line per target gives its runs, its coverage and its findings.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
case "$seconds" in '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2; exit 2 ;; esac
build=${KESTRUN_FUZZ_BUILD:-build-fuzz}
cxx=${KESTRUN_FUZZ_CXX:-clang++-16}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DKESTRUN_FUZZ=ON -Wno-dev >/dev/null
elif ! grep -q '^KESTRUN_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "fuzz.sh: $build is not configured with -DKESTRUN_FUZZ=ON" >&2
  exit 2
fi
cmake --build "$build" --target fuzz_all -j "$(nproc)" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do targets+=("fuzz_$(basename "$d")"); done
fi

mkdir -p "$build/fuzz/findings" "$build/fuzz/logs"
failed=0
for t in "${targets[@]}"; do
  what=${t#fuzz_}
  bin="$build/fuzz/$t"
  if [ ! -x "$bin" ] || [ ! -d "fuzz/corpus/$what" ]; then
    echo "fuzz.sh: no target $t (or no corpus fuzz/corpus/$what)" >&2
    exit 2
  fi
  work="$build/fuzz/corpus/$what"
  log="$build/fuzz/logs/$t.log"
  mkdir -p "$work"
  rc=0
  # -close_fd_mask=1: what a target prints on standard output is noise.
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/fuzz/findings/$t-" \
    "$work" "fuzz/corpus/$what" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
  findings=$(grep -c '^artifact_prefix=\|Test unit written to' "$log" || true)
  if [ "$rc" -ne 0 ] && [ "$findings" -eq 0 ]; then findings=1; fi
  printf '%-22s %10s runs in %ss, %s, %s finding(s)\n' "$t" "${runs:-?}" "$seconds" "${cov:-cov: ?}" "$findings"
  if [ "$rc" -ne 0 ]; then
    failed=1
    echo "fuzz.sh: $t failed (exit $rc); its log is $log:" >&2
    grep -E 'ERROR|property failed|SUMMARY|Test unit written' "$log" | head -20 >&2 || true
  fi
done
exit "$failed"
