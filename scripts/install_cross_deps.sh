#!/usr/bin/env bash
# Installs what the cross builds of the wrapper need (64-bit and 32-bit ARM)
# and does nothing when all of it is already present:
#   - Debian's cross compilers and the user-mode emulator that runs the
#     foreign wrappers under the native tests: packages of the host's own
#     architecture, installed with apt-get as root;
#   - the static zlib and minizip of each foreign architecture: the two
#     development packages are downloaded and unpacked into a folder of the
#     project (build-cross-libs/<triplet>/), never installed, so that no
#     foreign library joins the host's package set.
#
# The host's own packages are never upgraded: installing a foreign library
# package (zlib1g:armhf) would tie it, and the C library it needs, to the
# host's versions, and apt would upgrade the host's libc6 to match the
# archive's newest. The install is refused, with the list, when apt-get -s
# shows it would still upgrade any host package.
#
#   bash scripts/install_cross_deps.sh [--simulate]
#
# --simulate plans the install with apt-get -s and prints what it would run
# and unpack, changing nothing.
set -euo pipefail

simulate=false
[ "${1:-}" = "--simulate" ] && simulate=true

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The toolchain files (cmake/cross-debian.cmake) look here first.
libs_root="$here/build-cross-libs"

# Debian architecture name and GNU triplet of each foreign platform.
arches=(arm64 armhf)
triplets=(aarch64-linux-gnu arm-linux-gnueabihf)

need=()
need_libs=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { [ -e "$1" ]; }
# The static libraries of triplet, unpacked here or installed by an
# earlier set-up of the machine.
have_libs() {
    local t=$1
    { have_file "$libs_root/$t/usr/lib/$t/libminizip.a" && have_file "$libs_root/$t/usr/lib/$t/libz.a"; } ||
        { have_file "/usr/lib/$t/libminizip.a" && have_file "/usr/lib/$t/libz.a"; }
}

for i in "${!arches[@]}"; do
    triplet=${triplets[$i]}
    have_cmd "$triplet-g++" || need+=("g++-$triplet")
    have_libs "$triplet" || need_libs+=("$i")
done
have_cmd qemu-aarch64 || have_cmd qemu-aarch64-static || need+=(qemu-user)
have_cmd qemu-arm || have_cmd qemu-arm-static || need+=(qemu-user)

if [ ${#need[@]} -eq 0 ] && [ ${#need_libs[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ] && ! $simulate; then
    echo "install_cross_deps: missing: ${need[*]} ${need_libs:+static zlib and minizip of the ARM platforms}" \
        "(run as root to install them)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive

# The foreign architectures apt reads package lists for, for this run only:
# dpkg's own list of architectures is left as it is.
apt_arches="$(dpkg --print-architecture)"
for i in "${need_libs[@]}"; do apt_arches+=",${arches[$i]}"; done
apt_opts=(-o "APT::Architectures=$apt_arches")
$simulate || apt-get "${apt_opts[@]}" update -qq

if [ ${#need[@]} -gt 0 ]; then
    # qemu-user appears twice when both emulators are missing.
    mapfile -t need < <(printf '%s\n' "${need[@]}" | sort -u)
    # --no-upgrade: a named package already installed is left as it is.
    install_args=(-y --no-install-recommends --no-upgrade)
    if ! planned=$(apt-get install -s "${install_args[@]}" "${need[@]}" 2>&1); then
        echo "install_cross_deps: apt-get cannot plan the install of ${need[*]}:" >&2
        printf '%s\n' "$planned" | tail -n 5 >&2
        exit 1
    fi
    # "Inst NAME [OLD] (NEW ...)": a package of the host replaced by another version.
    upgrades=$(printf '%s\n' "$planned" | sed -n 's/^Inst \([^ ]*\) \[.*/\1/p')
    if [ -n "$upgrades" ]; then
        echo "install_cross_deps: refusing: the install would upgrade these packages of the host:" \
            $upgrades >&2
        echo "install_cross_deps: upgrade the host on purpose first (apt-get upgrade), then run this again" >&2
        exit 1
    fi
    if $simulate; then
        echo "install_cross_deps: would run: apt-get install ${install_args[*]} ${need[*]}"
    else
        echo "install_cross_deps: installing ${need[*]}"
        apt-get install -qq "${install_args[@]}" "${need[@]}"
    fi
fi

for i in "${need_libs[@]}"; do
    arch=${arches[$i]}
    triplet=${triplets[$i]}
    dest="$libs_root/$triplet"
    if $simulate; then
        echo "install_cross_deps: would unpack zlib1g-dev:$arch and libminizip-dev:$arch into $dest"
        continue
    fi
    work=$(mktemp -d)
    # apt's download user must be able to write there.
    chmod 0777 "$work"
    if ! (cd "$work" && apt-get "${apt_opts[@]}" download -qq "zlib1g-dev:$arch" "libminizip-dev:$arch"); then
        rm -rf "$work"
        echo "install_cross_deps: can't download zlib1g-dev:$arch and libminizip-dev:$arch" >&2
        exit 1
    fi
    # Unpacked afresh into a temporary folder first, so that a failure
    # leaves no half-filled one behind.
    rm -rf "$dest.new"
    mkdir -p "$dest.new"
    for deb in "$work"/*.deb; do
        dpkg-deb -x "$deb" "$dest.new"
    done
    rm -rf "$work" "$dest"
    mv "$dest.new" "$dest"
    have_libs "$triplet" || { echo "install_cross_deps: no static libraries in $dest" >&2; exit 1; }
    echo "install_cross_deps: unpacked the static zlib and minizip of $arch into $dest"
done
