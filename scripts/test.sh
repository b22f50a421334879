#!/usr/bin/env bash
# Sets up a fresh machine (Debian packages), builds everything and runs the
# whole test suite. Usage: scripts/test.sh [all|normal|fuzz|address|thread]
#   all      the ordinary build, then the fuzz targets briefly, then the
#            AddressSanitizer + UBSan build, then
#            the ThreadSanitizer build (default). A sanitizer build is
#            skipped, with a note, when it would not finish within the time
#            budget KESTRUN_TEST_BUDGET (seconds, default 4800) judged by how
#            long the ordinary build and tests took.
#   normal   the ordinary build only
#   fuzz     the fuzz targets (clang, in build-fuzz/), each for
#            KESTRUN_FUZZ_SECONDS (default 5); scripts/fuzz.sh runs them longer
#   address  AddressSanitizer + UBSan build only
#   thread   ThreadSanitizer build only
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh test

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

fuzz() { scripts/fuzz.sh "${KESTRUN_FUZZ_SECONDS:-5}"; }

kind=${1:-all}
if [ "$kind" = fuzz ]; then
  fuzz
elif [ "$kind" = all ]; then
  budget=${KESTRUN_TEST_BUDGET:-4800}
  start=$SECONDS
  run normal
  took=$((SECONDS - start))
  fuzz
  for san in address thread; do
    # A sanitizer build and run takes about twice the ordinary one.
    if [ $((SECONDS - start + 2 * took)) -le "$budget" ]; then
      run "$san"
    else
      echo "test.sh: skipping the $san build: not enough of the ${budget}s budget left" >&2
    fi
  done
else
  run "$kind"
fi
