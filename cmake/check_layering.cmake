# cmake -P check_layering.cmake -DROOT=<source root> -DTABLE=<layer table>
#       [-DPART=<layer>|COVER] [-DCACHE=<file>] [-DINDEX=<file>] [-DSTAMP=<file>]
#
# Fails when a source, header or .proto of a declared layer includes (or
# imports) a file of a layer that is neither its own nor one it may reach
# (TABLE, written by parlune_check_layers in ParluneLayers.cmake: ALLOWED_<key>
# for each layer), and when a layer names a direct layer (DIRECT_<key>) that
# none of its files includes. An include is resolved as the compiler does for
# our quoted includes: beside the including file first, then from the source
# root; a generated protobuf header x/y.pb.h belongs where x/y.proto is, and a
# .proto's import lines are resolved from the source root as protoc does. One
# that resolves to none of these (a system or dependency header) is not ours to
# check. Files below a tests/, bench/ or testing/ folder may also include
# TEST_PEERS. Every source and header below the COVER folders must belong to a
# declared layer. On success STAMP is written.
#
# PART checks one layer's files and named layers, or (COVER) only that every
# file is in a layer; without it everything is. The build checks each layer on
# its own, when one of its files changed, so an edit pays for its own layer.
# With CACHE (one layer's) the check reads again only the files changed since
# the check that wrote CACHE began, and takes what the others include from it;
# it reads them all when TABLE, this script or INDEX changed since (INDEX lists
# every checked file: a new or removed file can change what an include of
# another file resolves to).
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

# The file an include names, relative to ROOT, or "" when it is not ours.
function(resolve dir included out)
  set(candidates "")
  if(NOT dir STREQUAL "")
    list(APPEND candidates "${dir}/${included}")
  endif()
  list(APPEND candidates "${included}")
  foreach(candidate IN LISTS candidates)
    set(forms ${candidate})
    if(candidate MATCHES "^(.*)\\.pb\\.h$")
      list(APPEND forms "${CMAKE_MATCH_1}.proto")
    endif()
    foreach(form IN LISTS forms)
      if(EXISTS ${ROOT}/${form} AND NOT IS_DIRECTORY ${ROOT}/${form})
        cmake_path(SET target NORMALIZE "${form}")
        set(${out} "${target}" PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# The 1-based number of the first line of ROOT/file that reads exactly line.
function(line_number file line out)
  file(READ ${ROOT}/${file} content)
  string(FIND "${content}" "${line}" at)
  set(${out} "?" PARENT_SCOPE)
  if(at GREATER_EQUAL 0)
    string(SUBSTRING "${content}" 0 ${at} before)
    string(REGEX MATCHALL "\n" breaks "${before}")
    list(LENGTH breaks count)
    math(EXPR number "${count} + 1")
    set(${out} ${number} PARENT_SCOPE)
  endif()
endfunction()

# Checks ROOT/file of layer (which may include the layers in allowed): sets
# used_out to the other layers it includes, faults_out to its wrong-way ones.
function(check_file file layer allowed used_out faults_out)
  set(used "")
  set(faults "")
  if(file MATCHES "(^|/)(tests|bench|testing)/")
    list(APPEND allowed ${TEST_PEERS})
  endif()
  get_filename_component(dir ${file} DIRECTORY)
  if(file MATCHES "\\.proto$")
    file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*import[ \t]+(public[ \t]+|weak[ \t]+)?\"")
    set(line_pattern "import[ \t]+(public[ \t]+|weak[ \t]+)?\"([^\"]+)\"")
    set(base_dir "")  # protoc resolves imports from its include root only
  else()
    file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    set(line_pattern "include[ \t]*[<\"]()([^>\"]+)[>\"]")
    set(base_dir ${dir})
  endif()
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "${line_pattern}")
      continue()
    endif()
    resolve("${base_dir}" "${CMAKE_MATCH_2}" target)
    if(target STREQUAL "")
      continue()
    endif()
    layer_of(${target} target_layer)
    if(target_layer STREQUAL "" OR target_layer STREQUAL layer)
      continue()
    endif()
    list(APPEND used ${target_layer})
    if(target_layer IN_LIST allowed)
      continue()
    endif()
    string(STRIP "${line}" line)
    line_number(${file} "${line}" number)
    string(APPEND faults "\n  ${file}:${number} (${layer}) includes ${target} (${target_layer}), "
                         "which ${layer} neither names nor reaches through a layer it names: ${line}")
  endforeach()
  list(REMOVE_DUPLICATES used)
  set(${used_out} "${used}" PARENT_SCOPE)
  set(${faults_out} "${faults}" PARENT_SCOPE)
endfunction()

set(check_layers ${LAYERS})
set(check_cover TRUE)
if(PART STREQUAL "COVER")
  set(check_layers "")
elseif(PART)
  if(NOT PART IN_LIST LAYERS)
    message(FATAL_ERROR "check_layering: ${PART} is not a declared layer")
  endif()
  set(check_layers ${PART})
  set(check_cover FALSE)
endif()

set(faults "")
if(check_cover)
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
endif()

# What CACHE holds: CACHED_FILES, and for the n-th of them CACHED_USED_<n> and
# CACHED_FAULTS_<n>, as check_file found them when the check that wrote it
# began (the time of CACHE.since).
set(CACHED_FILES "")
if(CACHE)
  if(check_cover)
    message(FATAL_ERROR "check_layering: CACHE needs PART=<layer>")
  endif()
  set(since ${CACHE}.since)
  if(EXISTS ${CACHE} AND EXISTS ${since})
    set(stale FALSE)
    foreach(input IN ITEMS ${TABLE} ${INDEX} ${CMAKE_CURRENT_LIST_FILE})
      if("${input}" IS_NEWER_THAN "${since}")
        set(stale TRUE)
      endif()
    endforeach()
    if(NOT stale)
      include(${CACHE})
    endif()
  endif()
  file(TOUCH ${CACHE}.next)
  set(cache_text "")
  set(cached_count 0)
endif()

foreach(layer IN LISTS check_layers)
  string(MAKE_C_IDENTIFIER "${layer}" key)
  set(used "")
  file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.hpp ${ROOT}/${layer}/*.inc
       ${ROOT}/${layer}/*.c ${ROOT}/${layer}/*.cc ${ROOT}/${layer}/*.cpp ${ROOT}/${layer}/*.proto)
  foreach(file IN LISTS files)
    layer_of(${file} owner)
    if(NOT owner STREQUAL layer)
      continue()  # checked with the deeper layer that holds it
    endif()
    set(at -1)
    if(NOT CACHED_FILES STREQUAL "")
      list(FIND CACHED_FILES ${file} at)
      if(at GREATER_EQUAL 0 AND "${ROOT}/${file}" IS_NEWER_THAN "${since}")
        set(at -1)
      endif()
    endif()
    if(at GREATER_EQUAL 0)
      set(file_used "${CACHED_USED_${at}}")
      set(file_faults "${CACHED_FAULTS_${at}}")
    else()
      check_file(${file} ${layer} "${ALLOWED_${key}}" file_used file_faults)
    endif()
    list(APPEND used ${file_used})
    string(APPEND faults "${file_faults}")
    # A name or fault text that would end the bracket argument is not kept:
    # its file is read again next time.
    string(FIND "${file}${file_faults}" "]=====]" unquotable)
    if(CACHE AND unquotable EQUAL -1)
      # A bracket argument drops the newline right after its opening.
      string(APPEND cache_text "list(APPEND CACHED_FILES [=====[${file}]=====])\n"
                               "set(CACHED_USED_${cached_count} \"${file_used}\")\n"
                               "set(CACHED_FAULTS_${cached_count} [=====[\n${file_faults}]=====])\n")
      math(EXPR cached_count "${cached_count} + 1")
    endif()
  endforeach()
  foreach(dep IN LISTS DIRECT_${key})
    if(NOT dep IN_LIST used)
      string(APPEND faults "\n  ${layer} names ${dep}, but none of its files includes a file of ${dep}")
    endif()
  endforeach()
endforeach()

if(CACHE)
  # Written whether or not the check passes: a file with a fault keeps it
  # until the file changes.
  file(WRITE ${CACHE}.tmp "${cache_text}")
  file(RENAME ${CACHE}.tmp ${CACHE})
  file(RENAME ${CACHE}.next ${since})
endif()
if(faults)
  message(FATAL_ERROR "A layer may include only its own headers, those of the layers it names and what those "
                      "re-export (declared in the top-level CMakeLists.txt); found:${faults}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
