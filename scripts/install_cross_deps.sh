#!/usr/bin/env bash
# Installs what the cross builds of the wrapper need (64-bit and 32-bit ARM)
# and does nothing when all of it is already present: Debian's cross
# compilers, the static archive kit and zlib of each foreign architecture
# (multiarch packages), and the user-mode emulator that runs the foreign
# wrappers under the native tests. Debian packages, through apt-get as root.
#
# The host's own packages are never upgraded: a foreign library of the
# kind every architecture shares (libc6:armhf) must have the host's version
# of it, and apt would otherwise upgrade the host's libc6 to the newest to
# match. Each such package is pinned to the version the host has, and the
# install is refused, with the list, when it would still upgrade any host
# package.
#
#   bash scripts/install_cross_deps.sh [--simulate]
#
# --simulate plans the install with apt-get -s and prints the command it
# would run, changing nothing.
set -euo pipefail

simulate=false
[ "${1:-}" = "--simulate" ] && simulate=true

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

if [ "$(id -u)" -ne 0 ] && ! $simulate; then
    echo "install_cross_deps: missing packages: ${need[*]} (run as root to install them)" >&2
    exit 1
fi

if $simulate && [ ${#need_arch[@]} -gt 0 ]; then
    echo "install_cross_deps: would add the architectures ${need_arch[*]} (dpkg --add-architecture);" \
        "the packages of those cannot be planned before" >&2
fi
for arch in "${need_arch[@]}"; do
    $simulate && break
    echo "install_cross_deps: adding the $arch architecture"
    dpkg --add-architecture "$arch"
done
[ ${#need[@]} -eq 0 ] && exit 0
# qemu-user appears twice when both emulators are missing.
mapfile -t need < <(printf '%s\n' "${need[@]}" | sort -u)
export DEBIAN_FRONTEND=noninteractive
$simulate || apt-get update -qq

native=$(dpkg --print-architecture)
# --no-upgrade: a named package already installed is left as it is.
install_args=(-y --no-install-recommends --no-upgrade)

# apt-get -s of the install; its output, or a failure with apt's words.
plan() {
    local out
    if ! out=$(apt-get install -s "${install_args[@]}" "$@" 2>&1); then
        echo "install_cross_deps: apt-get cannot plan the install of $*:" >&2
        printf '%s\n' "$out" | tail -n 5 >&2
        return 1
    fi
    printf '%s\n' "$out"
}

# The installed version of the host's package, or "".
host_version() {
    dpkg-query -W -f='${Status}|${Version}\n' "$1:$native" 2>/dev/null |
        sed -n 's/^install ok installed|//p' | head -n 1
}

planned=$(plan "${need[@]}")
# Foreign packages to be installed ("Inst libc6:armhf (...)"), each pinned to
# the host's version of the same package where the host has one.
pins=()
while read -r pkg; do
    [ -n "$pkg" ] || continue
    version=$(host_version "${pkg%%:*}")
    [ -n "$version" ] && pins+=("$pkg=$version")
done < <(printf '%s\n' "$planned" | sed -n 's/^Inst \([^ ]*:[^ ]*\) .*/\1/p' | grep -v ":$native\$" || true)
if [ ${#pins[@]} -gt 0 ]; then
    if ! planned=$(plan "${need[@]}" "${pins[@]}"); then
        echo "install_cross_deps: the archive has no foreign build at the host's version of ${pins[*]};" \
            "upgrade the host on purpose first (apt-get upgrade), then run this again" >&2
        exit 1
    fi
fi
# "Inst NAME [OLD] (NEW ...)": a package of the host replaced by another version.
upgrades=$(printf '%s\n' "$planned" | sed -n "s/^Inst \([^ :]*\)\(:$native\)\{0,1\} \[.*/\1/p")
if [ -n "$upgrades" ]; then
    echo "install_cross_deps: refusing: the install would upgrade these packages of the host:" \
        $upgrades >&2
    echo "install_cross_deps: upgrade the host on purpose first (apt-get upgrade), then run this again" >&2
    exit 1
fi

if $simulate; then
    echo "install_cross_deps: would run: apt-get install ${install_args[*]} ${need[*]} ${pins[*]}"
    exit 0
fi
echo "install_cross_deps: installing ${need[*]} ${pins[*]}"
apt-get install -qq "${install_args[@]}" "${need[@]}" "${pins[@]}"
