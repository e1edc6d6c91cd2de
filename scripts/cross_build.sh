#!/usr/bin/env bash
# Cross-builds the wrapper (only the wrapper: the simulator and the tests
# stay native) for one foreign platform with its CMake toolchain file.
#
#   bash scripts/cross_build.sh TRIPLET BUILD_DIR
#
# TRIPLET names cmake/TRIPLET.cmake (aarch64-linux-gnu, arm-linux-gnueabihf);
# the wrapper is BUILD_DIR/bin/nubra_wrapper. JOBS sets the parallel jobs.
set -euo pipefail

triplet=${1:?usage: cross_build.sh TRIPLET BUILD_DIR}
build=${2:?usage: cross_build.sh TRIPLET BUILD_DIR}
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
toolchain="$here/cmake/$triplet.cmake"
[ -f "$toolchain" ] || { echo "cross_build: no toolchain file $toolchain" >&2; exit 2; }

cmake -S "$here" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target nubra_wrapper
