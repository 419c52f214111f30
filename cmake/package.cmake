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

# The library's packages: libupd1 (the shared library), libupd-dev (what building against it
# needs) and python3-upd (the Python package, which loads libupd.so.1). Each carries its own
# copyright and changelog.
# The Python package goes where Debian's /usr/bin/python3 looks, which depends on the prefix
# given at install time: lib/python3/dist-packages under /usr (the Debian package),
# lib/python3.N/dist-packages under any other (/usr/local).
set(UPD_PYTHON_SITE_DIR "" CACHE STRING
    "Where the Python package goes, relative to the prefix; empty: where Debian's python3 looks")
execute_process(COMMAND /usr/bin/python3 -c "import sys; print('%d.%d' % sys.version_info[:2])"
                OUTPUT_VARIABLE upd_python_version OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0)
  set(upd_python_version 3)
endif()
install(CODE "
  set(dir \"${UPD_PYTHON_SITE_DIR}\")
  if(dir STREQUAL \"\" AND CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(dir lib/python3/dist-packages)
  elseif(dir STREQUAL \"\")
    set(dir lib/python${upd_python_version}/dist-packages)
  endif()
  file(INSTALL \"${PROJECT_SOURCE_DIR}/python/upd/__init__.py\"
               \"${PROJECT_SOURCE_DIR}/python/upd/_cdef.py\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${dir}/upd\")
" COMPONENT python)
install(FILES docs/format.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libupd-dev
        COMPONENT Development)
foreach(c Runtime Development python)
  set(name_Runtime libupd1)
  set(name_Development libupd-dev)
  set(name_python python3-upd)
  install(FILES packaging/copyright ${changelog_gz}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name_${c}} COMPONENT ${c})
endforeach()
install(FILES packaging/libupd1.lintian-overrides RENAME libupd1
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT Runtime)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME upd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${UPD_PACKAGE_MAINTAINER}")
# Each package's description starts with its own synopsis; a CPACK_PACKAGE_DESCRIPTION_SUMMARY
# would be put before every one of them.
set(upd_summary "wrap, verify and install update files sent between stations")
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

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL upd Runtime Development python)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_UPD_PACKAGE_NAME upd)
# updrecv and updinfo load libgcrypt by name when asked to check a signature (--trust), so that
# dpkg-shlibdeps cannot see it; the rest comes from dpkg-shlibdeps.
set(CPACK_DEBIAN_UPD_PACKAGE_DEPENDS "libgcrypt20 (>= 1.8.0)")
string(JOIN "\n" CPACK_DEBIAN_UPD_DESCRIPTION
  "${upd_summary}" "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libupd1)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libupd-dev)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-upd)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libupd1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "libupd1 (>= ${PROJECT_VERSION}), python3:any, python3-cffi")
# The shlibs, symbols and triggers files are written here rather than by CPack, whose generated
# maintainer scripts call ldconfig where Debian wants the trigger.
set(upd_shlibs ${CMAKE_BINARY_DIR}/packaging/shlibs)
file(WRITE ${upd_shlibs} "libupd 1 libupd1 (>= ${PROJECT_VERSION})\n")
configure_file(packaging/libupd1.symbols ${CMAKE_BINARY_DIR}/packaging/symbols COPYONLY)
configure_file(packaging/libupd1.triggers ${CMAKE_BINARY_DIR}/packaging/triggers COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${upd_shlibs} ${CMAKE_BINARY_DIR}/packaging/symbols ${CMAKE_BINARY_DIR}/packaging/triggers)
string(JOIN "\n" CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "library to check, restore and write wrapped update files"
  "libupd reads and writes, in memory, the wrapped update files of updenc,"
  "updrecv and updencx: a header holding the content's length and a 16-bit"
  "checksum, then the content scrambled with two repeating XOR keys. It offers"
  "one-shot calls and streaming state objects behind a stable C API, with the"
  "network's keys passed explicitly or taken from the build."
  ""
  "This package holds the shared library.")
string(JOIN "\n" CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "library to check, restore and write wrapped update files - development"
  "libupd reads and writes, in memory, the wrapped update files of updenc,"
  "updrecv and updencx."
  ""
  "This package holds the header, the static library, the pkg-config and CMake"
  "package files and the format's description.")
string(JOIN "\n" CPACK_DEBIAN_PYTHON_DESCRIPTION
  "Python interface to libupd, for wrapped update files"
  "The upd module checks, restores and writes the wrapped update files of"
  "updenc, updrecv and updencx from Python, in one call or in pieces, over"
  "libupd through cffi.")
include(CPack)
