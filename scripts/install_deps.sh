#!/usr/bin/env bash
# Installs what the build and the tests need, and does nothing when all of it
# is already present. Debian packages, through apt-get as root.
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { [ -e "$1" ]; }

have_cmd cmake || need+=(cmake)
have_cmd g++ || need+=(g++)
have_cmd make || need+=(make)
have_file /usr/include/gtest/gtest.h || need+=(libgtest-dev)
have_file /usr/include/gmock/gmock.h || need+=(libgmock-dev)
have_file /usr/include/benchmark/benchmark.h || need+=(libbenchmark-dev)
have_file /usr/include/minizip/zip.h || need+=(libminizip-dev)
have_file /usr/include/zlib.h || need+=(zlib1g-dev)
# Used by tests only: interoperation with the Info-ZIP tools and archives
# as Python's zipfile writes them, symbol tools for crash reports, and the
# process-status command as a benchmark peer.
have_cmd zip || need+=(zip)
have_cmd unzip || need+=(unzip)
have_cmd python3 || need+=(python3)
have_cmd addr2line || need+=(binutils)
have_cmd ps || need+=(procps)
# The fuzz targets are built with clang and its libFuzzer runtime.
if have_cmd clang++; then
    have_file "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" || need+=(libclang-rt-dev)
else
    need+=(clang libclang-rt-dev)
fi

if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install_deps: missing packages: ${need[*]} (run as root to install them)" >&2
  exit 1
fi

echo "install_deps: installing ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${need[@]}"
