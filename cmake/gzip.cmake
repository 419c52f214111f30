# Compresses IN to OUT as Debian wants installed documentation: best compression, no name or
# time stamp, so that the same input always gives the same bytes.
# Usage: cmake -DGZIP=... -DIN=... -DOUT=... -P gzip.cmake
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${GZIP} -9 -n -c ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "gzip ${IN}: ${rc}")
endif()
