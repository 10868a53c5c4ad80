# The folder graph: which folder's code may include which folder's headers.
#
# parlune_layer(<folder> [DEPENDS <folder>...])
#   Declares a folder (relative to the source root) as one layer, above the
#   layers it names. Each named layer must be declared first, so the graph is
#   built bottom up and cannot hold a cycle. A layer may include its own
#   headers and those of every layer below it, directly or through others.
#   A file belongs to the deepest declared folder that holds it.
#
# parlune_check_layers([COVER <folder>...])
#   Called once after every component is added: checks that every source and
#   header below the COVER folders belongs to a declared layer, and every
#   source and header of every declared folder (tests, benchmarks and test helpers
#   included) before anything compiles. The folders share one include root,
#   so the compiler alone would accept a wrong-way include; this check fails
#   the build on one instead (cmake/check_layering.cmake). Tests, benchmarks
#   and test helpers (files below a tests/, bench/ or testing/ folder) may
#   also include the layers named in PARLUNE_LAYER_TEST_PEERS (testkit).

define_property(GLOBAL PROPERTY PARLUNE_LAYERS BRIEF_DOCS "Declared layer folders" FULL_DOCS "parlune_layer")
set(PARLUNE_LAYER_TEST_PEERS testkit)

function(_parlune_layer_key folder out)
  string(MAKE_C_IDENTIFIER "${folder}" key)
  set(${out} PARLUNE_LAYER_BELOW_${key} PARENT_SCOPE)
endfunction()

function(parlune_layer folder)
  cmake_parse_arguments(A "" "" "DEPENDS" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "parlune_layer(${folder}): unexpected arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${folder})
    message(FATAL_ERROR "parlune_layer(${folder}): no such folder")
  endif()
  get_property(layers GLOBAL PROPERTY PARLUNE_LAYERS)
  if(folder IN_LIST layers)
    message(FATAL_ERROR "parlune_layer(${folder}): declared twice")
  endif()
  set(below "")
  foreach(dep IN LISTS A_DEPENDS)
    if(NOT dep IN_LIST layers)
      message(FATAL_ERROR "parlune_layer(${folder}): ${dep} must be declared before the layers above it")
    endif()
    _parlune_layer_key(${dep} dep_key)
    get_property(dep_below GLOBAL PROPERTY ${dep_key})
    list(APPEND below ${dep} ${dep_below})
  endforeach()
  list(REMOVE_DUPLICATES below)
  _parlune_layer_key(${folder} key)
  set_property(GLOBAL PROPERTY ${key} "${below}")
  set_property(GLOBAL APPEND PROPERTY PARLUNE_LAYERS ${folder})
endfunction()

function(parlune_check_layers)
  cmake_parse_arguments(A "" "" "COVER" ${ARGN})
  get_property(layers GLOBAL PROPERTY PARLUNE_LAYERS)
  set(table "set(LAYERS \"${layers}\")\nset(TEST_PEERS \"${PARLUNE_LAYER_TEST_PEERS}\")\n")
  string(APPEND table "set(COVER \"${A_COVER}\")\n")
  set(globs "")
  foreach(folder IN LISTS A_COVER)
    foreach(ext h hpp inc c cc cpp)
      list(APPEND globs ${PROJECT_SOURCE_DIR}/${folder}/*.${ext})
    endforeach()
  endforeach()
  foreach(layer IN LISTS layers)
    _parlune_layer_key(${layer} key)
    get_property(below GLOBAL PROPERTY ${key})
    string(APPEND table "set(${key} \"${below}\")\n")
    foreach(ext h hpp inc c cc cpp)
      list(APPEND globs ${PROJECT_SOURCE_DIR}/${layer}/*.${ext})
    endforeach()
  endforeach()
  set(table_file ${PROJECT_BINARY_DIR}/parlune_layers.cmake)
  file(CONFIGURE OUTPUT ${table_file} CONTENT "${table}")
  file(GLOB_RECURSE checked CONFIGURE_DEPENDS ${globs})

  set(stamp ${PROJECT_BINARY_DIR}/parlune_layering.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DTABLE=${table_file} -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake
    DEPENDS ${checked} ${table_file} ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake
    COMMENT "Checking the includes of every layer"
    VERBATIM)
  add_custom_target(parlune_layering ALL DEPENDS ${stamp})
  # Everything of ours links platform, so nothing builds past a wrong-way
  # include, whichever target is asked for.
  add_dependencies(platform parlune_layering)
endfunction()
