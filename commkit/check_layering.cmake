# cmake -P check_layering.cmake -DLAYER=<folder> -DLAYER_DIR=<path> -DALLOWED=<a;b> [-DSTAMP=<file>]
#
# Fails when a source or header below LAYER_DIR (its tests and benchmarks
# included) includes a header of a sibling commkit folder that is neither
# its own nor one it depends on (ALLOWED). The library's folders are compiled
# with one include root, so the compiler alone would accept such an include;
# this check is what keeps the layers apart. On success STAMP is written.
cmake_minimum_required(VERSION 3.25)
if(NOT LAYER OR NOT LAYER_DIR)
  message(FATAL_ERROR "check_layering: LAYER and LAYER_DIR are required")
endif()
string(REPLACE "," ";" allowed "${ALLOWED}")
list(APPEND allowed ${LAYER})

file(GLOB_RECURSE files ${LAYER_DIR}/*.h ${LAYER_DIR}/*.hpp ${LAYER_DIR}/*.cpp ${LAYER_DIR}/*.cc)
set(faults "")
foreach(file IN LISTS files)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]commkit/")
  foreach(line IN LISTS lines)
    if(line MATCHES "include[ \t]*[<\"]commkit/([A-Za-z0-9_]+)/")
      set(target_layer ${CMAKE_MATCH_1})
      if(NOT target_layer IN_LIST allowed)
        file(RELATIVE_PATH rel ${LAYER_DIR} ${file})
        string(STRIP "${line}" line)
        string(APPEND faults "\n  ${LAYER}/${rel}: ${line}")
      endif()
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN allowed ", " allowed_text)
  message(FATAL_ERROR "commkit/${LAYER} may include only commkit/{${allowed_text}}; found:${faults}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
