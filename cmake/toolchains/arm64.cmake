# Debian's arm64 architecture, run under qemu-aarch64.
set(QUENDRA_TRIPLET aarch64-linux-gnu)
set(QUENDRA_PROCESSOR aarch64)
set(QUENDRA_QEMU qemu-aarch64)
set(QUENDRA_LOADER ld-linux-aarch64.so.1)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
