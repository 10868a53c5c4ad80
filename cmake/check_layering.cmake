# cmake -P check_layering.cmake -DROOT=<source root> -DTABLE=<layer table> [-DSTAMP=<file>]
#
# Fails when a source or header of a declared layer includes a header of a
# layer that is neither its own nor one below it (TABLE, written by
# parlune_check_layers in ParluneLayers.cmake). An include is resolved as the
# compiler does for our quoted includes: beside the including file first,
# then from the source root; one that resolves to neither (a system or
# dependency header, a generated file) is not ours to check. Files below a
# tests/, bench/ or testing/ folder may also include TEST_PEERS. Every source
# and header below the COVER folders must belong to a declared layer.
# On success STAMP is written.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT OR NOT TABLE)
  message(FATAL_ERROR "check_layering: ROOT and TABLE are required")
endif()
include(${TABLE})

# The layer of a path relative to ROOT: the deepest declared folder holding it.
function(layer_of path out)
  set(best "")
  string(LENGTH "${best}" best_length)
  foreach(layer IN LISTS LAYERS)
    string(FIND "${path}" "${layer}/" at)
    if(at EQUAL 0)
      string(LENGTH "${layer}" length)
      if(length GREATER best_length)
        set(best ${layer})
        set(best_length ${length})
      endif()
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(faults "")
foreach(folder IN LISTS COVER)
  file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.hpp ${ROOT}/${folder}/*.inc
       ${ROOT}/${folder}/*.c ${ROOT}/${folder}/*.cc ${ROOT}/${folder}/*.cpp)
  foreach(file IN LISTS files)
    layer_of(${file} owner)
    if(owner STREQUAL "")
      string(APPEND faults "\n  ${file} is in no declared layer")
    endif()
  endforeach()
endforeach()
foreach(layer IN LISTS LAYERS)
  string(MAKE_C_IDENTIFIER "${layer}" key)
  set(allowed ${layer} ${PARLUNE_LAYER_BELOW_${key}})
  file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.hpp ${ROOT}/${layer}/*.inc
       ${ROOT}/${layer}/*.c ${ROOT}/${layer}/*.cc ${ROOT}/${layer}/*.cpp)
  foreach(file IN LISTS files)
    layer_of(${file} owner)
    if(NOT owner STREQUAL layer)
      continue()  # checked with the deeper layer that holds it
    endif()
    set(file_allowed ${allowed})
    if(file MATCHES "(^|/)(tests|bench|testing)/")
      list(APPEND file_allowed ${TEST_PEERS})
    endif()
    get_filename_component(dir ${file} DIRECTORY)
    file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "include[ \t]*[<\"]([^>\"]+)[>\"]")
        continue()
      endif()
      set(included ${CMAKE_MATCH_1})
      if(EXISTS ${ROOT}/${dir}/${included} AND NOT IS_DIRECTORY ${ROOT}/${dir}/${included})
        cmake_path(SET target NORMALIZE "${dir}/${included}")
      elseif(EXISTS ${ROOT}/${included} AND NOT IS_DIRECTORY ${ROOT}/${included})
        cmake_path(SET target NORMALIZE "${included}")
      else()
        continue()
      endif()
      layer_of(${target} target_layer)
      if(target_layer STREQUAL "" OR target_layer IN_LIST file_allowed)
        continue()
      endif()
      string(STRIP "${line}" line)
      string(APPEND faults "\n  ${file} (${layer}) includes ${target} (${target_layer}): ${line}")
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "A layer may include only its own headers and those of the layers below it "
                      "(declared in the top-level CMakeLists.txt); found:${faults}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
