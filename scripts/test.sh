#!/usr/bin/env bash
# Sets up a fresh machine (Debian packages), builds everything and runs the
# whole test suite. Usage: scripts/test.sh [normal|address|thread|all]
#   normal   the ordinary build (default)
#   address  AddressSanitizer + UBSan build
#   thread   ThreadSanitizer build
#   all      the three in turn
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh

jobs=$(nproc)
run() {
  local kind=$1 dir=build
  local san=""
  case "$kind" in
    normal) dir=build ;;
    address) dir=build-asan; san=address ;;
    thread) dir=build-tsan; san=thread ;;
    *) echo "unknown build kind $kind" >&2; exit 2 ;;
  esac
  cmake -S . -B "$dir" -G Ninja -DKESTRUN_SANITIZE="$san" -Wno-dev >/dev/null
  cmake --build "$dir" -j "$jobs"
  local env=()
  if [ "$kind" = thread ]; then export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"; fi
  if [ "$kind" = address ]; then export ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1"; fi
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

kind=${1:-normal}
if [ "$kind" = all ]; then
  run normal; run address; run thread
else
  run "$kind"
fi
