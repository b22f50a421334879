#!/usr/bin/env bash
# Builds release binaries (no tests, benchmarks or fuzz targets) and writes
# the three Debian packages into dist/, printing each path:
#
#   kestrun-agent_VERSION_ARCH.deb, kestrun-relay_..., kestrun-app_...
#
# VERSION is the programs' own (`kestrun-agent version`), from git
# describe (cmake/version.cmake). Installs what building needs first
# (scripts/bootstrap.sh package). When lintian is installed it checks the
# packages and fails on an error.
#
# Environment: KESTRUN_PACKAGE_BUILD, the build directory (default
# build-package); KESTRUN_JOBS, parallel compiles (default: one per CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh package

dir=${KESTRUN_PACKAGE_BUILD:-build-package}
# Debian's hardening flags, without debug information (the packages carry
# none, and coroutine-heavy code compiles much faster without it).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

echo "package: building release binaries in $dir" >&2
cmake -S . -B "$dir" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
log=$dir/build.log
if ! cmake --build "$dir" -j "${KESTRUN_JOBS:-$(nproc)}" 2>&1 | tee "$log" | scripts/progress.sh package >&2; then
  tail -n 40 "$log" >&2
  echo "package: the build failed (whole log: $log)" >&2
  exit 1
fi
if ! (cd "$dir" && cpack -G DEB -B "$PWD/cpack" >cpack.log 2>&1); then
  cat "$dir/cpack.log" >&2
  exit 1
fi

mkdir -p dist
version=$(head -1 "$dir/internal/version/version.txt")
debs=()
for deb in "$dir"/cpack/kestrun-*_"$version"_*.deb; do
  mv -f "$deb" dist/
  debs+=("dist/$(basename "$deb")")
done
[ ${#debs[@]} -eq 3 ] || { echo "package: expected three packages, made ${#debs[@]}" >&2; exit 1; }
if command -v lintian >/dev/null; then
  echo "package: lintian" >&2
  lintian --fail-on error "${debs[@]}" >&2
else
  echo "package: lintian is not installed; the packages were not checked" >&2
fi
printf '%s\n' "${debs[@]}"
