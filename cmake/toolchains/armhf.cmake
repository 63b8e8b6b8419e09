# Debian's armhf architecture, run under qemu-arm.
set(QUENDRA_TRIPLET arm-linux-gnueabihf)
set(QUENDRA_PROCESSOR arm)
set(QUENDRA_QEMU qemu-arm)
set(QUENDRA_LOADER ld-linux-armhf.so.3)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
