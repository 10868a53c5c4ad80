# The folder graph: which folder's code may include which folder's headers.
#
# parlune_layer(<folder> [DEPENDS <folder>...] [PUBLIC <folder>...])
#   Declares a folder (relative to the source root) as one layer. DEPENDS and
#   PUBLIC together name the layers whose headers its files include directly
#   (tests, benchmarks and test helpers included); PUBLIC ones are also
#   re-exported: the layer's own headers include them as part of what they
#   offer, so a layer above that names this one may include them too (and
#   what they re-export in turn). Nothing else is reachable: a layer two steps
#   down must be named unless the one between re-exports it. Each named layer
#   must be declared first, so the graph is built bottom up and cannot hold a
#   cycle. A file belongs to the deepest declared folder that holds it.
#
# parlune_check_layers([TEST_PEERS <folder>...])
#   Called once after every component is added: checks that every source and
#   header below the component folders belongs to a declared layer, and every
#   source, header and .proto of every declared folder (tests, benchmarks and
#   test helpers included) before anything compiles. The folders share one
#   include root, so the compiler alone would accept a wrong-way include; this
#   check fails the build on one instead, and on a named layer that no file of
#   the layer includes (cmake/check_layering.cmake). Tests, benchmarks and test
#   helpers (files below a tests/, bench/ or testing/ folder) may also include
#   the TEST_PEERS layers (testkit).
#
# parlune_component_dirs(<out>)
#   The component folders (the first element of every declared layer's path),
#   in the order of the declaration: the top-level CMakeLists.txt adds them in
#   that order, and parlune_add_children adds declared child folders in it too.


function(_parlune_layer_key folder out)
  string(MAKE_C_IDENTIFIER "${folder}" key)
  set(${out} ${key} PARENT_SCOPE)
endfunction()

function(parlune_layer folder)
  cmake_parse_arguments(A "" "" "DEPENDS;PUBLIC" ${ARGN})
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
  set(direct ${A_DEPENDS} ${A_PUBLIC})
  list(REMOVE_DUPLICATES direct)
  list(LENGTH direct count)
  list(LENGTH A_DEPENDS n_private)
  list(LENGTH A_PUBLIC n_public)
  math(EXPR named "${n_private} + ${n_public}")
  if(NOT count EQUAL named)
    message(FATAL_ERROR "parlune_layer(${folder}): a layer is named twice")
  endif()
  # What a layer naming this one may reach: its re-exports and theirs.
  set(exports "")
  # What this layer may include: its direct layers and what they re-export.
  set(allowed ${folder})
  foreach(dep IN LISTS direct)
    if(NOT dep IN_LIST layers)
      message(FATAL_ERROR "parlune_layer(${folder}): ${dep} must be declared before the layers above it")
    endif()
    _parlune_layer_key(${dep} dep_key)
    get_property(dep_exports GLOBAL PROPERTY PARLUNE_LAYER_EXPORTS_${dep_key})
    list(APPEND allowed ${dep} ${dep_exports})
    if(dep IN_LIST A_PUBLIC)
      list(APPEND exports ${dep} ${dep_exports})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  list(REMOVE_DUPLICATES exports)
  _parlune_layer_key(${folder} key)
  set_property(GLOBAL PROPERTY PARLUNE_LAYER_DIRECT_${key} "${direct}")
  set_property(GLOBAL PROPERTY PARLUNE_LAYER_EXPORTS_${key} "${exports}")
  set_property(GLOBAL PROPERTY PARLUNE_LAYER_ALLOWED_${key} "${allowed}")
  set_property(GLOBAL APPEND PROPERTY PARLUNE_LAYERS ${folder})
endfunction()

function(parlune_component_dirs out)
  get_property(layers GLOBAL PROPERTY PARLUNE_LAYERS)
  set(dirs "")
  foreach(layer IN LISTS layers)
    string(REGEX REPLACE "/.*" "" top "${layer}")
    list(APPEND dirs ${top})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set(${out} "${dirs}" PARENT_SCOPE)
endfunction()

# The table check_layering.cmake reads: the layers, the tests' peers, the
# folders every file of which must be in a layer, and what each layer may
# include and names directly. Written only when it changes.
function(parlune_write_layer_table table_file)
  cmake_parse_arguments(A "" "" "TEST_PEERS" ${ARGN})
  get_property(layers GLOBAL PROPERTY PARLUNE_LAYERS)
  parlune_component_dirs(cover)
  set(table "set(LAYERS \"${layers}\")\nset(TEST_PEERS \"${A_TEST_PEERS}\")\n")
  string(APPEND table "set(COVER \"${cover}\")\n")
  foreach(layer IN LISTS layers)
    _parlune_layer_key(${layer} key)
    get_property(allowed GLOBAL PROPERTY PARLUNE_LAYER_ALLOWED_${key})
    get_property(direct GLOBAL PROPERTY PARLUNE_LAYER_DIRECT_${key})
    string(APPEND table "set(ALLOWED_${key} \"${allowed}\")\nset(DIRECT_${key} \"${direct}\")\n")
  endforeach()
  file(CONFIGURE OUTPUT ${table_file} CONTENT "${table}")
endfunction()

function(parlune_check_layers)
  cmake_parse_arguments(A "" "" "TEST_PEERS" ${ARGN})
  set(table_file ${PROJECT_BINARY_DIR}/parlune_layers.cmake)
  parlune_write_layer_table(${table_file} TEST_PEERS ${A_TEST_PEERS})
  parlune_component_dirs(cover)
  set(globs "")
  foreach(folder IN LISTS cover)
    foreach(ext h hpp inc c cc cpp proto)
      list(APPEND globs ${PROJECT_SOURCE_DIR}/${folder}/*.${ext})
    endforeach()
  endforeach()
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
