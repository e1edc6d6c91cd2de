# Shared part of the cross toolchains: Debian's cross compiler for
# NUBRA_CROSS_TRIPLET, and the static zlib and minizip of that architecture
# that scripts/install_cross_deps.sh unpacks into build-cross-libs/<triplet>
# (searched first), or the multiarch ones in /usr/lib/<triplet>.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${NUBRA_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NUBRA_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${NUBRA_CROSS_TRIPLET})
list(APPEND CMAKE_PREFIX_PATH "${CMAKE_CURRENT_LIST_DIR}/../build-cross-libs/${NUBRA_CROSS_TRIPLET}/usr")
# The build machine's own multiarch directory must never supply a library.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
