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
cmake -S . -B "$dir" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release -DKOS_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target kos_mainjob
exec "$dir/bin/kos_mainjob" "$@"
