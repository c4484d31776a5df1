#!/usr/bin/env bash
# Sets everything up and runs every test: installs missing Debian packages,
# builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs all tests,
# then builds with ThreadSanitizer and runs the thread-heavy ones.
# After the ASan tests, the ASan build is installed into build-asan/prefix and
# the program in tests/consumer is built against that prefix alone, through the
# CMake package and through pkg-config, and run.
# Usage: bash tools/test.sh [asan|tsan|all|consumer]   (default: all)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
what=${1:-all}
jobs=${KOS_JOBS:-$(nproc)}

# install_packages
source "$here/tools/packages.sh"

# TSan's runtime in this toolchain cannot map its shadow with the kernel's
# full address-space randomisation; run its programs without it.
norandom() {
  if setarch "$(uname -m)" -R true 2>/dev/null; then setarch "$(uname -m)" -R "$@"; else "$@"; fi
}

build_and_test() {
  local kind=$1 dir=build-$1 launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="$here"
  fi
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOS_SANITIZE="$( [[ $kind == asan ]] && echo address || echo thread )" \
    -DKOS_BUILD_BENCH="$( [[ $kind == asan ]] && echo ON || echo OFF )"
  cmake --build "$dir" -j "$jobs"
  local label=()
  [[ $kind == tsan ]] && label=(-L tsan)
  (cd "$dir" && norandom ctest -j "$jobs" --output-on-failure --no-tests=error "${label[@]}")
}

# Installs build-asan and builds and runs the consumer both ways. The installed
# libraries carry ASan, so the consumer is built with the same flags.
consumer_check() {
  local dir=build-asan prefix=$here/build-asan/prefix flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
  rm -rf "$prefix" "$dir/consumer-"*
  cmake --build "$dir" -j "$jobs" --target KOSQVX >/dev/null
  cmake --install "$dir" --prefix "$prefix" >/dev/null
  local how
  for how in cmake pkgconfig; do
    local out=$dir/consumer-$how
    mkdir -p "$out/scratch"
    env -u KOS_RESOURCE_ROOTS PKG_CONFIG_PATH="$prefix/lib/pkgconfig" \
      cmake -S tests/consumer -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" \
      "-DCMAKE_PREFIX_PATH=$( [[ $how == cmake ]] && echo "$prefix" )" \
      -DKOS_CONSUMER_PKGCONFIG="$( [[ $how == pkgconfig ]] && echo ON || echo OFF )" >/dev/null
    cmake --build "$out" >/dev/null
    echo "consumer ($how):"
    # Whatever the library writes for the user stays in the scratch directory.
    env -u KOS_RESOURCE_ROOTS XDG_STATE_HOME="$out/scratch/state" XDG_CACHE_HOME="$out/scratch/cache" \
      XDG_CONFIG_HOME="$out/scratch/config" "$out/kosqvx_consumer" "$prefix" "$out/scratch"
  done
}

install_packages
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

case "$what" in
  asan) build_and_test asan; consumer_check ;;
  tsan) build_and_test tsan ;;
  all) build_and_test asan; consumer_check; build_and_test tsan ;;
  consumer) consumer_check ;;
  *) echo "usage: $0 [asan|tsan|all|consumer]" >&2; exit 2 ;;
esac
