# Cross-compiles with Debian's g++-<triplet> package for the triplet that
# the including file sets, against the sysroot of its libc6-<arch>-cross
# packages, and runs what it builds under qemu-user (or natively, without
# QUENDRA_QEMU) through the sysroot's dynamic loader, which finds the
# sysroot's libraries. qemu's own -L would do that too, but it also makes
# the guest's "/" the sysroot, where the tests' files are not. The tests
# start the tool through the same words, which end with the loader and take
# its options. GoogleTest is built from Debian's googletest source package.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QUENDRA_PROCESSOR})
set(CMAKE_C_COMPILER ${QUENDRA_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUENDRA_TRIPLET}-g++)
set(CMAKE_STRIP ${QUENDRA_TRIPLET}-strip)

set(QUENDRA_SYSROOT /usr/${QUENDRA_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${QUENDRA_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${QUENDRA_QEMU} ${QUENDRA_SYSROOT}/lib/${QUENDRA_LOADER}
    --library-path ${QUENDRA_SYSROOT}/lib)
