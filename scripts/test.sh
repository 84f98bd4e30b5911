#!/usr/bin/env bash
# Installs what the project needs, builds it in Release, runs every test; then
# the same tests once more under AddressSanitizer and UndefinedBehaviorSanitizer;
# then builds the fuzz targets with clang and runs each briefly on its seeds.
#
# After the Release tests it builds the Debian package from that build, runs
# lintian on it, and installs, upgrades, removes and purges it on this
# machine (scripts/package_test.sh; as root).
#
#   TAVRIK_SKIP_PACKAGE=1    leave out the package (built, checked and installed)
#   TAVRIK_SKIP_SANITIZE=1   leave out the sanitizer build
#   TAVRIK_SKIP_FUZZ=1       leave out the fuzz targets
#   TAVRIK_FUZZ_SECONDS=N    each fuzz target's time (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
started=$SECONDS
phase() { echo "== test.sh: $1 ($((SECONDS - started)) s so far)" >&2; }

phase "Release build"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}"
cmake --build build-release -j "$jobs"
phase "tests"
ctest --test-dir build-release --output-on-failure -j "$jobs"

if [ "${TAVRIK_SKIP_PACKAGE:-0}" != 1 ]; then
  phase "Debian package"
  rm -rf build-release/package
  cpack --config build-release/CPackConfig.cmake
  deb=$(ls build-release/package/tavrik_*.deb)
  lintian --fail-on error "$deb"
  phase "package installed, upgraded, removed and purged"
  bash scripts/package_test.sh "$deb"
fi

if [ "${TAVRIK_SKIP_SANITIZE:-0}" != 1 ]; then
  phase "sanitizer build"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRIK_SANITIZE=ON -DTAVRIK_BENCH=OFF "${launcher[@]}"
  cmake --build build-asan -j "$jobs"
  phase "tests under the sanitizers"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
fi

if [ "${TAVRIK_SKIP_FUZZ:-0}" != 1 ]; then
  phase "fuzz targets"
  bash scripts/fuzz.sh "${TAVRIK_FUZZ_SECONDS:-10}"
fi
phase "done"
