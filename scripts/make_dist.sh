#!/usr/bin/env bash
# Leaves the wrappers that projects ship in OUT_DIR, one stripped, fully
# static file per platform, named nubra_wrapper_<version>_<platform>, and
# their SHA-256 sums in OUT_DIR/SHA256SUMS (the format sha256sum -c reads).
#
#   bash scripts/make_dist.sh NATIVE_BUILD CROSS_BUILD_PREFIX OUT_DIR
#
# The version is the one the wrapper reports in its start-up line.
set -euo pipefail

native=${1:?usage: make_dist.sh NATIVE_BUILD CROSS_BUILD_PREFIX OUT_DIR}
prefix=${2:?usage: make_dist.sh NATIVE_BUILD CROSS_BUILD_PREFIX OUT_DIR}
out=${3:?usage: make_dist.sh NATIVE_BUILD CROSS_BUILD_PREFIX OUT_DIR}
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

part() { sed -n "s/.*WRAPPER_$1 = \([0-9][0-9]*\);.*/\1/p" "$here/wrapper/driver.cpp"; }
version="$(part MAJOR).$(part MINOR).$(part RELEASE)"
case "$version" in
    *[0-9].*[0-9].*[0-9]) ;;
    *) echo "make_dist: cannot read the wrapper's version from wrapper/driver.cpp" >&2; exit 2 ;;
esac
if [ "$(uname -m)" != x86_64 ]; then
    echo "make_dist: the native build must be for x86_64 (this machine is $(uname -m))" >&2
    exit 2
fi

# platform name, built wrapper, strip program
platforms=(
    "x86_64-pc-linux-gnu $native/bin/nubra_wrapper strip"
    "aarch64-unknown-linux-gnu ${prefix}aarch64-linux-gnu/bin/nubra_wrapper aarch64-linux-gnu-strip"
    "arm-unknown-linux-gnueabihf ${prefix}arm-linux-gnueabihf/bin/nubra_wrapper arm-linux-gnueabihf-strip"
)

mkdir -p "$out"
rm -f "$out"/nubra_wrapper_* "$out/SHA256SUMS"
names=()
for entry in "${platforms[@]}"; do
    read -r platform built strip_tool <<<"$entry"
    [ -x "$built" ] || { echo "make_dist: $built is missing (make build cross-build)" >&2; exit 1; }
    # A wrapper that needs the dynamic loader (a sanitizer build) is not shipped.
    if readelf -l "$built" | grep -q 'program interpreter'; then
        echo "make_dist: $built is not statically linked" >&2
        exit 1
    fi
    name="nubra_wrapper_${version}_${platform}"
    "$strip_tool" -o "$out/$name" "$built"
    chmod 0755 "$out/$name"
    names+=("$name")
done
(cd "$out" && sha256sum "${names[@]}" > SHA256SUMS)
echo "make_dist: in $out:"
(cd "$out" && ls -l "${names[@]}" SHA256SUMS)
