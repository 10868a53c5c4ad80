# Adds every immediate child folder of the current source folder that holds a
# CMakeLists.txt, in name order. Lets several components share a parent folder
# without editing a common file.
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
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child})
      parlune_add_component(${CMAKE_CURRENT_SOURCE_DIR}/${child})
    endif()
  endforeach()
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
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC mediapipe_framework ${A_LIBS})
  target_precompile_headers(${name} REUSE_FROM mediapipe_framework)
endfunction()
