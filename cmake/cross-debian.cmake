# Shared part of the cross toolchains: Debian's cross compiler for
# NUBRA_CROSS_TRIPLET and the multiarch libraries of that architecture
# (/usr/lib/<triplet>), which are searched before the shared /usr/lib.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${NUBRA_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NUBRA_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${NUBRA_CROSS_TRIPLET})
# The build machine's own multiarch directory must never supply a library.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
