#!/usr/bin/env bash
# Runs the cross suite against each foreign wrapper: the native tests and
# client simulator of NATIVE_BUILD start the foreign wrapper through the
# user-mode emulator (NUBRA_TEST_WRAPPER, NUBRA_TEST_EMULATOR). The suite
# is the driver, control and archive cases and the static-link checks.
#
#   bash scripts/test_cross.sh NATIVE_BUILD CROSS_BUILD_PREFIX
#
# The foreign wrappers are CROSS_BUILD_PREFIX<triplet>/bin/nubra_wrapper.
# They are fully static, so the emulator needs no prefix of foreign
# libraries (-L): a dynamic wrapper would get the cross loader from such a
# prefix and the multiarch C library from the host's own paths, a pair of
# different builds that loops for ever in the first pthread_create.
set -uo pipefail

native=${1:?usage: test_cross.sh NATIVE_BUILD CROSS_BUILD_PREFIX}
prefix=${2:?usage: test_cross.sh NATIVE_BUILD CROSS_BUILD_PREFIX}
jobs=${JOBS:-$(nproc)}

suite='^(WrapperStatic'                                        # static link
suite+='|WrapperStartTest|WrapperTaskTest|WrapperDaemonTest'    # driver, tasks
suite+='|ClientSimE2E|ClientSimStop|CheckpointProgressE2E'      # whole jobs
suite+='|ClientControlE2E|WrapperClientTest|Requests/CheckpointExitE2E'  # control
suite+='|HostileArchiveEndToEnd|FirstStartCheckpoint'           # archives
suite+=')\.'

# Emulator of each platform: qemu-user's, or qemu-user-static's.
emulator_for() {
    case "$1" in
        aarch64-linux-gnu) names="qemu-aarch64 qemu-aarch64-static" ;;
        arm-linux-gnueabihf) names="qemu-arm qemu-arm-static" ;;
        *) return 1 ;;
    esac
    for n in $names; do
        command -v "$n" >/dev/null 2>&1 && { command -v "$n"; return 0; }
    done
    return 1
}

failed=()
for triplet in aarch64-linux-gnu arm-linux-gnueabihf; do
    wrapper="$(cd "$prefix$triplet" 2>/dev/null && pwd)/bin/nubra_wrapper"
    if [ ! -x "$wrapper" ]; then
        echo "test_cross: no wrapper for $triplet at $wrapper (make cross-build)" >&2
        failed+=("$triplet")
        continue
    fi
    if ! emulator="$(emulator_for "$triplet")"; then
        echo "test_cross: no emulator for $triplet (scripts/install_cross_deps.sh installs qemu-user)" >&2
        failed+=("$triplet")
        continue
    fi
    echo "== cross suite for $triplet under $emulator"
    if ! (cd "$native" && NUBRA_TEST_WRAPPER="$wrapper" NUBRA_TEST_EMULATOR="$emulator" \
            ctest -j"$jobs" --output-on-failure -R "$suite"); then
        failed+=("$triplet")
    fi
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "test_cross: failed for ${failed[*]}" >&2
    exit 1
fi
echo "test_cross: the cross suite passed for every foreign platform"
