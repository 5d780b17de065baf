# The include check: every #include "<folder>/..." (or "../<folder>/...")
# of a layer's files names a folder of the layer itself or of a layer it
# declares.  The link check (korvane_layer_check_*) finds a symbol used
# the wrong way; this one also finds a header that is only included.
#
#   cmake -DSOURCE_DIR=<dir> -DRULES=<rules> -DSTAMP=<file> -P include_check.cmake
# RULES: one "dirs=allowed" per layer, separated by ";", where dirs and
# allowed are comma lists of folders (allowed: the layer's own and those
# of its declared layers).
cmake_minimum_required(VERSION 3.20)
set(known)
foreach(rule ${RULES})
  string(REPLACE "=" ";" parts "${rule}")
  list(GET parts 0 dirs)
  string(REPLACE "," ";" dirs "${dirs}")
  list(APPEND known ${dirs})
endforeach()
list(JOIN known "|" known_pattern)

set(errors "")
foreach(rule ${RULES})
  string(REPLACE "=" ";" parts "${rule}")
  list(GET parts 0 dirs)
  list(GET parts 1 allowed)
  string(REPLACE "," ";" dirs "${dirs}")
  string(REPLACE "," ";" allowed "${allowed}")
  foreach(dir ${dirs})
    file(GLOB_RECURSE files ${SOURCE_DIR}/${dir}/*.cpp ${SOURCE_DIR}/${dir}/*.h)
    foreach(file ${files})
      file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"(\\.\\./)?(${known_pattern})/")
      foreach(line ${lines})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"(\\.\\./)?([a-z_0-9]+)/.*" "\\2" folder "${line}")
        if(NOT folder IN_LIST allowed)
          file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
          string(APPEND errors "  ${shown}: ${line}\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(errors)
  message(FATAL_ERROR "Includes that run up the layers:\n${errors}")
endif()
file(TOUCH ${STAMP})
