# Debian's riscv64 architecture, run under qemu-riscv64.
set(QUENDRA_TRIPLET riscv64-linux-gnu)
set(QUENDRA_PROCESSOR riscv64)
set(QUENDRA_QEMU qemu-riscv64)
set(QUENDRA_LOADER ld-linux-riscv64-lp64d.so.1)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
