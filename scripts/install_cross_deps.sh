#!/usr/bin/env bash
# Installs what the cross builds of the wrapper need (64-bit and 32-bit ARM)
# and does nothing when all of it is already present: Debian's cross
# compilers, the static archive kit and zlib of each foreign architecture
# (multiarch packages), and the user-mode emulator that runs the foreign
# wrappers under the native tests. Debian packages, through apt-get as root.
set -euo pipefail

# Debian architecture name and GNU triplet of each foreign platform.
arches=(arm64 armhf)
triplets=(aarch64-linux-gnu arm-linux-gnueabihf)

need=()
need_arch=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { [ -e "$1" ]; }

for i in "${!arches[@]}"; do
    arch=${arches[$i]}
    triplet=${triplets[$i]}
    have_cmd "$triplet-g++" || need+=("g++-$triplet")
    have_file "/usr/lib/$triplet/libminizip.a" || need+=("libminizip-dev:$arch")
    have_file "/usr/lib/$triplet/libz.a" || need+=("zlib1g-dev:$arch")
    dpkg --print-foreign-architectures 2>/dev/null | grep -qx "$arch" || need_arch+=("$arch")
done
have_cmd qemu-aarch64 || have_cmd qemu-aarch64-static || need+=(qemu-user)
have_cmd qemu-arm || have_cmd qemu-arm-static || need+=(qemu-user)

if [ ${#need[@]} -eq 0 ] && [ ${#need_arch[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "install_cross_deps: missing packages: ${need[*]} (run as root to install them)" >&2
    exit 1
fi

for arch in "${need_arch[@]}"; do
    echo "install_cross_deps: adding the $arch architecture"
    dpkg --add-architecture "$arch"
done
[ ${#need[@]} -eq 0 ] && exit 0
# qemu-user appears twice when both emulators are missing.
mapfile -t need < <(printf '%s\n' "${need[@]}" | sort -u)
echo "install_cross_deps: installing ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${need[@]}"
