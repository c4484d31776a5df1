#!/usr/bin/env bash
# Runs the library's main job on this machine: installs missing Debian
# packages (as tools/test.sh does), builds the library, the downloader
# library and the tool in build-mainjob (Release), then runs
# build-mainjob/bin/kos_mainjob with the arguments given (--help lists them).
# Usage: bash tools/mainjob.sh [--streams N] [--size BYTES] [--missing N] [--batch N] [--cache-root DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=${KOS_JOBS:-$(nproc)}
dir=build-mainjob

source tools/packages.sh
install_packages

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$here"
fi
mkdir -p "$dir"
echo "building kos_mainjob in $dir (log: $dir/mainjob-build.log)"
if ! { cmake -S . -B "$dir" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release -DKOS_BUILD_TESTS=OFF &&
       cmake --build "$dir" -j "$jobs" --target kos_mainjob; } >"$dir/mainjob-build.log" 2>&1; then
  tail -n 30 "$dir/mainjob-build.log"
  echo "the build failed; see $dir/mainjob-build.log" >&2
  exit 2
fi
exec "$dir/bin/kos_mainjob" "$@"
