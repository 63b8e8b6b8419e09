# Debian's i386 architecture. Its programs run natively on an amd64 kernel,
# through the sysroot's own loader: no emulator.
set(QUENDRA_TRIPLET i686-linux-gnu)
set(QUENDRA_PROCESSOR i686)
set(QUENDRA_LOADER ld-linux.so.2)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
