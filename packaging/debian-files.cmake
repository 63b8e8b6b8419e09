# Run by cpack once it has installed the files into its staging folder: does
# what Debian wants of a package beyond the plain install layout. The binary
# loses the sections Debian's own stripping removes too; the manual is
# gzipped; the copyright file, in Debian's machine-readable format, is made
# from LICENSE; the changelog is gzipped under the name a native package
# uses. gzip -n keeps names and times out, so the bytes repeat.
set(usr ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr)
set(doc ${usr}/share/doc/quendra)
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(dir_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

function(gzip_file path)
    execute_process(COMMAND gzip -9nf ${path} COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD ${path}.gz PERMISSIONS ${file_mode})
endfunction()

execute_process(
    COMMAND ${CPACK_QUENDRA_STRIP} --remove-section=.comment --remove-section=.note ${usr}/bin/quendra
    COMMAND_ERROR_IS_FATAL ANY)
gzip_file(${usr}/share/man/man1/quendra.1)

foreach(dir ${usr}/share/doc ${doc})
    file(MAKE_DIRECTORY ${dir})
    file(CHMOD ${dir} PERMISSIONS ${dir_mode})
endforeach()

file(READ ${CPACK_QUENDRA_SOURCE_DIR}/LICENSE licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" notice "${licence}")
set(holders ${CMAKE_MATCH_1})
string(FIND "${licence}" "Permission is hereby granted" start)
string(SUBSTRING "${licence}" ${start} -1 terms)
string(STRIP "${terms}" terms)
string(REGEX REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REGEX REPLACE "\n" "\n " terms "${terms}")
file(WRITE ${doc}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: quendra

Files: *
Copyright: ${holders}
License: Expat
 ${terms}
")
file(CHMOD ${doc}/copyright PERMISSIONS ${file_mode})

file(COPY_FILE ${CPACK_QUENDRA_BINARY_DIR}/changelog ${doc}/changelog)
gzip_file(${doc}/changelog)
