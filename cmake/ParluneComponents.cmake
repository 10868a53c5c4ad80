# Adds every immediate child folder of the current source folder that holds a
# CMakeLists.txt: first the declared layers among them, in the order of the
# declaration (parlune_layer in the top-level CMakeLists.txt), then the others
# in name order. Lets several components share a parent folder without editing
# a common file.
# Folders named (relative to the source root) in PARLUNE_SKIP_DIRS are left out,
# for building one component while another is half-written in the same tree.
set(PARLUNE_SKIP_DIRS "" CACHE STRING "Component folders to leave out of the build")

function(parlune_add_component dir)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  if(rel IN_LIST PARLUNE_SKIP_DIRS)
    message(STATUS "Leaving out ${rel}")
  elseif(EXISTS ${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

function(parlune_add_children)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  get_property(layers GLOBAL PROPERTY PARLUNE_LAYERS)
  set(declared "")
  foreach(layer IN LISTS layers)
    get_filename_component(parent ${layer} DIRECTORY)
    get_filename_component(name ${layer} NAME)
    if(parent STREQUAL here AND name IN_LIST children)
      list(APPEND declared ${name})
    endif()
  endforeach()
  list(REMOVE_ITEM children ${declared})
  foreach(child IN LISTS declared children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child})
      parlune_add_component(${CMAKE_CURRENT_SOURCE_DIR}/${child})
    endif()
  endforeach()
endfunction()

# A library's sources compile in batches (CMake's unity build: one compiler
# run includes up to PARLUNE_LIB_UNITY_BATCH of them), as the test programs'
# do: the standard library, absl, protobuf and our own headers are then parsed,
# instantiated and emitted once per batch instead of once per file. The files
# of a batch share one translation unit: names at file scope, in anonymous
# namespaces included, must differ between the files of one library, and a
# macro or using-directive of one file reaches the files after it. A file that
# cannot share sets SKIP_UNITY_BUILD_INCLUSION (with the reason beside it);
# sources with source-level definitions or options are never batched.
# Batches of 16 cost a few percent less than batches of 8 (libraries and test
# programs alike); batches of 32 cost more again, as gcc's optimiser grows
# faster than the unit.
option(PARLUNE_LIB_UNITY "Compile the files of one library in batches (unity build)" ON)
set(PARLUNE_LIB_UNITY_BATCH 16 CACHE STRING "Library sources per unity batch")

# parlune_library_unity(target): batches the sources of a library of ours
# (parlune_library and parlune_calculators do it; plain add_library calls of
# our sources call it themselves). A library of one source stays as it is:
# there is nothing to share, and its object keeps the source's own name.
function(parlune_library_unity target)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(PARLUNE_LIB_UNITY AND count GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${PARLUNE_LIB_UNITY_BATCH})
    # A class of one file holding a type of that file's anonymous namespace:
    # gcc takes the batched files for headers and warns of it (there it would
    # mean one type per translation unit; here there is one unit).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# parlune_library(NAME [STATIC|SHARED] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INCLUDE dir])
# A library of ours with our warnings; shared libraries get hidden visibility.
function(parlune_library name)
  cmake_parse_arguments(A "STATIC;SHARED" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;INCLUDE" ${ARGN})
  if(A_SHARED)
    add_library(${name} SHARED ${A_SOURCES})
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  parlune_target_warnings(${name})
  parlune_library_unity(${name})
  if(A_INCLUDE)
    target_include_directories(${name} PUBLIC ${A_INCLUDE})
  else()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  endif()
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# parlune_calculators(NAME SOURCES ... [LIBS ...]): graph calculators, as an
# OBJECT library (a calculator registers itself when its object is linked, so
# link NAME into the program or test that builds graphs naming it). Every
# source reuses the graph framework's precompiled header (calculator_framework.h
# and the graph configuration messages, with protobuf and absl behind them)
# instead of parsing it again; the flags match the framework's, which is a
# library of ours like this one.
function(parlune_calculators name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT ${A_SOURCES})
  parlune_target_warnings(${name})
  parlune_library_unity(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC mediapipe_framework ${A_LIBS})
  target_precompile_headers(${name} REUSE_FROM mediapipe_framework)
endfunction()
