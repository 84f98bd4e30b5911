#!/usr/bin/env bash
# The system's main job, as far as it is built: install, build, then show the
# automation contract as compiled into its type library.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
exec build/bin/tlbinfo build/generated/interface/zandro.tlb
