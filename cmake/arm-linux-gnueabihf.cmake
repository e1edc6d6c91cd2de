# Cross build for 32-bit ARM Linux with hardware floating point (armhf):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(NUBRA_CROSS_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
# GCC's notes that the passing of some C++ arguments changed in GCC 7.1
# (-Wpsabi) concern only code mixed with objects of an older compiler; the
# wrapper is built and linked whole (its C++ library too) by this one.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
