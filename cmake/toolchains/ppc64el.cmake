# Debian's ppc64el architecture, run under qemu-ppc64le.
set(QUENDRA_TRIPLET powerpc64le-linux-gnu)
set(QUENDRA_PROCESSOR ppc64le)
set(QUENDRA_QEMU qemu-ppc64le)
set(QUENDRA_LOADER ld64.so.2)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
