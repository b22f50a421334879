#!/usr/bin/env bash
# Sets up a fresh machine (Debian packages), builds everything and runs the
# whole test suite. Usage: scripts/test.sh [all|normal|fuzz|address|thread]
#   all      the ordinary build, then the fuzz targets briefly, then the
#            AddressSanitizer + UBSan build, then
#            the ThreadSanitizer build (default). A sanitizer build is
#            skipped, with a note, when it would not finish within the time
#            budget KESTRUN_TEST_BUDGET (seconds, default 2400) judged by how
#            long the ordinary build and tests took: on two cores the
#            AddressSanitizer build is left out.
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
  # The benchmarks, which ctest does not run, are left out of the sanitizer
  # builds.
  local bench=ON
  if [ -n "$san" ]; then bench=OFF; fi
  cmake -S . -B "$dir" -G Ninja -DKESTRUN_SANITIZE="$san" -DKESTRUN_BENCH=$bench -Wno-dev >/dev/null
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
  # The budget counts from the start, the set-up included.
  budget=${KESTRUN_TEST_BUDGET:-2400}
  begun=$SECONDS
  run normal
  took=$((SECONDS - begun))
  fuzz
  for san in address thread; do
    # On two cores the AddressSanitizer build and its tests took 1.4 times
    # the ordinary build and its tests, and well over 2 on a busy machine;
    # the ThreadSanitizer one about 1.2. The estimates allow 2 and 1.5.
    estimate=$((took * 3 / 2))
    if [ "$san" = address ]; then estimate=$((took * 2)); fi
    if [ $((SECONDS + estimate)) -le "$budget" ]; then
      run "$san"
    else
      echo "test.sh: skipping the $san build: not enough of the ${budget}s budget left" \
        "(the ordinary build and tests took ${took}s; scripts/test.sh $san runs it)" >&2
    fi
  done
  echo "test.sh: done in ${SECONDS}s" >&2
else
  run "$kind"
fi
