# What `cmake --install` puts beside the programs, man pages and bash completion, and the Debian
# package built from the same rules by `cpack -G DEB`.
set(UPD_PACKAGE_MAINTAINER "The upd developers <upd@example.org>"
    CACHE STRING "Maintainer field of the Debian package: Name <address>")

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS updenc updencx updrecv updinfo)

set(UPD_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/upd)
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -DGZIP=${GZIP_PROGRAM} -DIN=${PROJECT_SOURCE_DIR}/packaging/changelog
          -DOUT=${changelog_gz} -P ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(upd_changelog ALL DEPENDS ${changelog_gz})
install(FILES README.md packaging/copyright ${changelog_gz} DESTINATION ${UPD_DOC_DIR})
# Beside the README, so that its links to docs/ work where it is installed.
install(DIRECTORY docs DESTINATION ${UPD_DOC_DIR} FILES_MATCHING PATTERN "*.md")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME upd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${UPD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "wrap, verify and install update files sent between stations")
# Lines of at most 80 characters, as Debian's control files want.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Four command-line tools for update files that travel to another station."
  "updenc replaces a file with its wrapped form: a header holding the content's"
  "length and a 16-bit checksum, then the content scrambled with two repeating"
  "XOR keys. updrecv restores a wrapped file, checks it against its checksum and"
  "installs it under its name only when it is intact; a damaged update is"
  "deleted. updencx writes an extended wrapped form with two numbers in its"
  "header. updinfo shows what wrapped files of either form hold and whether they"
  "are intact, and restores them to standard output, changing no file."
  ""
  "Each program works in one streaming pass with flat memory, and after any"
  "failure or interrupt leaves the file's old content or its complete new"
  "content, never a partial file.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
