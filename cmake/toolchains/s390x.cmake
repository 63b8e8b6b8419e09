# Debian's s390x architecture, run under qemu-s390x.
set(QUENDRA_TRIPLET s390x-linux-gnu)
set(QUENDRA_PROCESSOR s390x)
set(QUENDRA_QEMU qemu-s390x)
set(QUENDRA_LOADER ld64.so.1)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
