# The key set and tag constant are build settings, given as hexadecimal digit pairs.
set(UPD_KEY_A  "c35a9e17f2648bd1" CACHE STRING "First key of the basic form (8 bytes, hex)")
set(UPD_KEY_B  "8f3a11c4e27b5d"   CACHE STRING "Second key of the basic form (7 bytes, hex)")
set(UPD_XKEY_1 "e1577ab3c90f2d"   CACHE STRING "First key of the extended form (7 bytes, hex)")
set(UPD_XKEY_2 "9d42f6188ec5"     CACHE STRING "Second key of the extended form (6 bytes, hex)")
set(UPD_XTAG   "5550445893a7f4"   CACHE STRING "Tag constant of the extended form (7 bytes, hex)")
set(UPD_KEY_FILE "" CACHE FILEPATH "A key file (\"name = hex\" lines) whose values replace these")

# UPD_KEY_FILE is read as the programs read --keys: "NAME = HEX" lines for key_a, key_b, xkey_1,
# xkey_2 and xtag, each at most once, "#" comments; a name left out keeps its setting above. One
# file can then serve a build and the tests that read it at run time.
if(UPD_KEY_FILE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${UPD_KEY_FILE}")
  file(STRINGS "${UPD_KEY_FILE}" key_lines ENCODING UTF-8)
  set(named)
  foreach(line IN LISTS key_lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^(key_a|key_b|xkey_1|xkey_2|xtag)[ \t]*=[ \t]*([^ \t]*)$")
      message(FATAL_ERROR "${UPD_KEY_FILE}: \"${line}\" is not a line of a key file")
    endif()
    if(CMAKE_MATCH_1 IN_LIST named)
      message(FATAL_ERROR "${UPD_KEY_FILE}: ${CMAKE_MATCH_1} is given twice")
    endif()
    list(APPEND named ${CMAKE_MATCH_1})
    string(TOUPPER "UPD_${CMAKE_MATCH_1}" var)
    set(${var} "${CMAKE_MATCH_2}")
  endforeach()
endif()

# Checks VAR holds exactly LEN bytes of hex with no zero byte; sets VAR_INIT to a C initializer.
function(upd_key_initializer var len)
  set(value "${${var}}")
  math(EXPR digits "${len} * 2")
  string(LENGTH "${value}" have)
  if(NOT value MATCHES "^[0-9a-fA-F]*$")
    message(FATAL_ERROR "${var}=\"${value}\": only hexadecimal digits are allowed")
  endif()
  if(NOT have EQUAL digits)
    message(FATAL_ERROR "${var}=\"${value}\": needs exactly ${len} bytes (${digits} hex digits), got ${have} digits")
  endif()
  set(init "")
  math(EXPR last "${len} - 1")
  foreach(i RANGE ${last})
    math(EXPR at "${i} * 2")
    string(SUBSTRING "${value}" ${at} 2 pair)
    if(pair STREQUAL "00")
      message(FATAL_ERROR "${var}=\"${value}\": byte ${i} is zero; keys must not contain a zero byte")
    endif()
    string(APPEND init "0x${pair}, ")
  endforeach()
  set(${var}_INIT "${init}" PARENT_SCOPE)
endfunction()

upd_key_initializer(UPD_KEY_A 8)
upd_key_initializer(UPD_KEY_B 7)
upd_key_initializer(UPD_XKEY_1 7)
upd_key_initializer(UPD_XKEY_2 6)
upd_key_initializer(UPD_XTAG 7)

# Each generated header under a root of its own, included as "generated/NAME.h", so that a target
# sees only the one it links: upd_build_keys the keys (the flows, libupd and the tests that model
# them), upd_version the version (the programs' --version and the tests of it).
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_keys.h.in
               ${CMAKE_BINARY_DIR}/build_keys/generated/build_keys.h @ONLY)
add_library(upd_build_keys INTERFACE)
target_include_directories(upd_build_keys INTERFACE ${CMAKE_BINARY_DIR}/build_keys)

configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
               ${CMAKE_BINARY_DIR}/version/generated/version.h @ONLY)
add_library(upd_version INTERFACE)
target_include_directories(upd_version INTERFACE ${CMAKE_BINARY_DIR}/version)
