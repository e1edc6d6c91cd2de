#!/usr/bin/env bash
# Installs what one kind of work needs, and does nothing when all of it is
# already present. Debian packages, through apt-get as root.
#
#   install_deps.sh [build] [test] [fuzz] [bench]     (default: build)
#
#   build  the compiler, CMake, make, and zlib and minizip as static
#          libraries (the wrapper links them in); enough for make build/run
#   test   GoogleTest and GoogleMock, and the tools the tests run: the
#          Info-ZIP zip/unzip (interoperation), binutils (addr2line and
#          c++filt for crash reports), procps (ps)
#   fuzz   clang and its libFuzzer runtime
#   bench  Google Benchmark, procps (ps is a benchmark peer), and the
#          archive peers: zip, unzip, and pigz with tar for its input
#
# Each kind checks only its own packages, so a user without root who has
# the build packages can build and run without the test or fuzz tools.
set -euo pipefail

kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(build)

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { [ -e "$1" ]; }
# A static library the compiler finds: -print-file-name answers with the bare
# name when it finds none.
have_static_lib() {
    have_cmd g++ || return 1
    [ "$(g++ -print-file-name="$1")" != "$1" ]
}
want() { case " ${need[*]} " in *" $1 "*) ;; *) need+=("$1") ;; esac; }

check_build() {
    have_cmd cmake || want cmake
    have_cmd g++ || want g++
    have_cmd make || want make
    { have_file /usr/include/zlib.h && have_static_lib libz.a; } || want zlib1g-dev
    { have_file /usr/include/minizip/zip.h && have_static_lib libminizip.a; } || want libminizip-dev
}

check_test() {
    have_file /usr/include/gtest/gtest.h || want libgtest-dev
    have_file /usr/include/gmock/gmock.h || want libgmock-dev
    have_cmd zip || want zip
    have_cmd unzip || want unzip
    # Archives as Python's zipfile writes them (names with backslashes).
    have_cmd python3 || want python3
    { have_cmd addr2line && have_cmd c++filt; } || want binutils
    have_cmd ps || want procps
}

check_fuzz() {
    if have_cmd clang++; then
        have_file "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" || want libclang-rt-dev
    else
        want clang
        want libclang-rt-dev
    fi
}

check_bench() {
    have_file /usr/include/benchmark/benchmark.h || want libbenchmark-dev
    have_cmd ps || want procps
    have_cmd zip || want zip
    have_cmd unzip || want unzip
    have_cmd pigz || want pigz
    have_cmd tar || want tar
}

for kind in "${kinds[@]}"; do
    case "$kind" in
        build) check_build ;;
        test) check_test ;;
        fuzz) check_fuzz ;;
        bench) check_bench ;;
        *)
            echo "install_deps: unknown kind '$kind' (build, test, fuzz or bench)" >&2
            exit 2
            ;;
    esac
done

if [ ${#need[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "install_deps: ${kinds[*]} needs the missing packages: ${need[*]}" >&2
    echo "install_deps: run as root to install them: sudo bash scripts/install_deps.sh ${kinds[*]}" >&2
    exit 1
fi

echo "install_deps: installing ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${need[@]}"
