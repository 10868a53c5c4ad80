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
#   the TEST_PEERS layers (testkit). Every compile of the build, whichever
#   target is asked for, waits for the check of every layer (a header of one
#   layer is compiled by the targets of another). Each layer is checked on its
#   own, again only when one of its files changed, and then reads only the
#   files changed since; the files being in layers is checked again when a
#   file comes or goes.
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

# The layer's files among files (relative to the source root): those below
# its folder that no deeper declared folder holds. Takes them out of files.
function(_parlune_take_layer_files layer files_var out)
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" pattern "${layer}")
  set(mine ${${files_var}})
  list(FILTER mine INCLUDE REGEX "^${pattern}/")
  if(mine)
    list(REMOVE_ITEM ${files_var} ${mine})
  endif()
  set(${files_var} "${${files_var}}" PARENT_SCOPE)
  set(${out} "${mine}" PARENT_SCOPE)
endfunction()

# Orders every target below dir that compiles anything after the check.
function(_parlune_order_after_layering dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      add_dependencies(${target} parlune_layering)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _parlune_order_after_layering(${subdir})
  endforeach()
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
  file(GLOB_RECURSE checked CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${globs})
  list(SORT checked)
  # Rewritten only when a file comes or goes.
  set(out ${PROJECT_BINARY_DIR}/parlune_layering)
  set(index ${out}/files.txt)
  string(REPLACE ";" "\n" index_text "${checked}")
  file(CONFIGURE OUTPUT ${index} CONTENT "${index_text}\n" @ONLY)

  set(script ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake)
  set(check ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DTABLE=${table_file} -DINDEX=${index})
  set(stamp ${out}/COVER.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${check} -DPART=COVER -DSTAMP=${stamp} -P ${script}
    DEPENDS ${index} ${table_file} ${script}
    COMMENT "Checking that every source is in a layer"
    VERBATIM)
  set(stamps ${stamp})

  # A file belongs to the deepest declared folder that holds it: the deepest
  # (longest) folders take their files first.
  get_property(layers GLOBAL PROPERTY PARLUNE_LAYERS)
  set(by_depth "")
  foreach(layer IN LISTS layers)
    string(LENGTH "${layer}" length)
    math(EXPR length "1000 + ${length}")
    list(APPEND by_depth "${length}:${layer}")
  endforeach()
  list(SORT by_depth ORDER DESCENDING)
  set(remaining ${checked})
  foreach(entry IN LISTS by_depth)
    string(REGEX REPLACE "^[0-9]+:" "" layer "${entry}")
    _parlune_take_layer_files(${layer} remaining files)
    list(TRANSFORM files PREPEND ${PROJECT_SOURCE_DIR}/)
    _parlune_layer_key(${layer} key)
    set(stamp ${out}/${key}.stamp)
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${check} -DPART=${layer} -DCACHE=${out}/${key}.cache -DSTAMP=${stamp} -P ${script}
      DEPENDS ${files} ${index} ${table_file} ${script}
      COMMENT "Checking the includes of ${layer}"
      VERBATIM)
    list(APPEND stamps ${stamp})
  endforeach()
  add_custom_target(parlune_layering ALL DEPENDS ${stamps})
  # Run at the end of the top-level folder, when every target is declared.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]]
                             CALL _parlune_order_after_layering [[${PROJECT_SOURCE_DIR}]])")
endfunction()
