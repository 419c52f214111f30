# The Windows ZIP: the statically linked programs, the library (lib/libupd/CMakeLists.txt), the README
# and the licence, made by the windows preset's package step (cpack).
install(TARGETS updenc updencx updrecv updinfo RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
# libgcrypt and libgpg-error for signed updates, loaded by the programs when asked to check a
# signature, with their licences (LGPL-2.1+) as Debian gives them; their sources are Debian's
# libgcrypt20 and libgpg-error source packages.
install(FILES ${UPD_GCRYPT_DLLS} DESTINATION .)
install(FILES /usr/share/doc/libgcrypt-mingw-w64-dev/copyright DESTINATION licences
        RENAME libgcrypt.txt)
install(FILES /usr/share/doc/libgpg-error-mingw-w64-dev/copyright DESTINATION licences
        RENAME libgpg-error.txt)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION . RENAME LICENSE.txt)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME upd)
set(CPACK_PACKAGE_FILE_NAME upd-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
