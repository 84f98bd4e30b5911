#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with; skips what is present.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config git
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      libsqlite3-dev sqlite3 libffi-dev
      clang libclang-rt-14-dev
      libwxgtk3.2-dev xvfb xauth strace libsystemd-dev
      dpkg-dev lintian desktop-file-utils man-db)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
