#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short time on
# its seed corpus, so that a target that stops compiling or finds a crash
# fails the run. The corpus of a target NAME_fuzz lives beside it, in
# <its folder>/corpus/NAME_fuzz/; the run works on a copy, so the repository's
# corpus changes only when someone adds to it on purpose.
#
#   scripts/fuzz.sh [SECONDS]     each target's time (default 20)
#   scripts/fuzz.sh --merge       also write each run's new inputs back, minimised
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=20
merge=0
for a in "$@"; do
  case "$a" in
    --merge) merge=1 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) seconds=$a ;;
  esac
done
jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVRIK_FUZZ=ON -DTAVRIK_BENCH=OFF "${launcher[@]}" >/dev/null
mapfile -t sources < <(git ls-files '*_fuzz.cpp')
targets=()
for s in "${sources[@]}"; do targets+=("$(basename "$s" .cpp)"); done
cmake --build build-fuzz -j "$jobs" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()
for s in "${sources[@]}"; do
  name=$(basename "$s" .cpp)
  corpus=$(dirname "$s")/corpus/$name
  mkdir -p "$work/$name"
  [ -d "$corpus" ] && cp -r "$corpus/." "$work/$name/"
  echo "fuzz: $name for ${seconds}s on $(find "$work/$name" -type f | wc -l) seeds" >&2
  if ! (cd "$work" && "$OLDPWD/build-fuzz/bin/$name" -max_total_time="$seconds" -print_final_stats=1 \
          -artifact_prefix="$work/$name-" "$work/$name" >"$work/$name.log" 2>&1); then
    echo "fuzz: $name FAILED; its log:" >&2
    tail -n 60 "$work/$name.log" >&2
    mkdir -p build-fuzz/crashes && cp "$work/$name"-* build-fuzz/crashes/ 2>/dev/null || true
    failed+=("$name")
    continue
  fi
  grep -E '^stat::number_of_executed_units' "$work/$name.log" | sed "s/^/fuzz: $name /" >&2 || true
  if [ "$merge" = 1 ]; then
    mkdir -p "$corpus"
    "build-fuzz/bin/$name" -merge=1 "$corpus" "$work/$name" >/dev/null 2>&1
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in build-fuzz/crashes/)" >&2
  exit 1
fi
echo "fuzz: ${#sources[@]} targets ran clean" >&2
