#!/usr/bin/env bash
# Configures and builds one flavour of the tree: scripts/build.sh [normal|asan|tsan|fuzz] -> prints the build folder.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-normal}
jobs=$(nproc)
case "$flavour" in
    normal) dir="$here/build"; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    asan) dir="$here/build-asan"; args=(-DCMAKE_BUILD_TYPE=Debug -DRAVEL_SANITIZE=address,undefined) ;;
    tsan) dir="$here/build-tsan"; args=(-DCMAKE_BUILD_TYPE=Debug -DRAVEL_SANITIZE=thread) ;;
    fuzz) dir="$here/build-fuzz"; args=(-DCMAKE_BUILD_TYPE=Debug -DRAVEL_FUZZ=ON
                                      -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14) ;;
    *) echo "build.sh: unknown flavour '$flavour' (normal, asan, tsan, fuzz)" >&2; exit 2 ;;
esac
cmake -S "$here" -B "$dir" -G "Unix Makefiles" "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" >&2
echo "$dir"
