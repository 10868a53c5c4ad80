# parlune_embed_text(TARGET HEADER <include path> NAMESPACE <ns> FILES <name>=<file> ...)
# Compiles text files into TARGET at build time: HEADER (included as written,
# from the target's generated folder) declares, in namespace NS, one function
# per file, `std::string_view NAME()`, that returns the file's bytes as they
# were when the target was built. A relative file is taken from the current
# source folder. The files are rebuilt into the program whenever one changes.
set(PARLUNE_EMBED_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake)

function(parlune_embed_text target)
  cmake_parse_arguments(A "" "HEADER;NAMESPACE" "FILES" ${ARGN})
  if(NOT A_HEADER OR NOT A_NAMESPACE OR NOT A_FILES)
    message(FATAL_ERROR "parlune_embed_text(${target}): HEADER, NAMESPACE and FILES are required")
  endif()
  set(root ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(header ${root}/${A_HEADER})
  string(REGEX REPLACE "\\.h$" ".cc" source ${header})
  set(entries)
  set(paths)
  foreach(entry IN LISTS A_FILES)
    if(NOT entry MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.+)$")
      message(FATAL_ERROR "parlune_embed_text(${target}): '${entry}' is not NAME=FILE")
    endif()
    get_filename_component(path ${CMAKE_MATCH_2} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND entries "${CMAKE_MATCH_1}=${path}")
    list(APPEND paths ${path})
  endforeach()
  string(REPLACE ";" "|" entry_arg "${entries}")
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} "-DFILES=${entry_arg}" -DNAMESPACE=${A_NAMESPACE} -DINCLUDE=${A_HEADER}
            -DHEADER=${header} -DSOURCE=${source} -P ${PARLUNE_EMBED_TEXT_SCRIPT}
    DEPENDS ${paths} ${PARLUNE_EMBED_TEXT_SCRIPT}
    COMMENT "Embedding ${A_HEADER}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source} ${header})
  target_include_directories(${target} PRIVATE ${root})
endfunction()

# parlune_simple_subgraph(TARGET GRAPH <file> REGISTER_AS <name>)
# Compiles the text-format CalculatorGraphConfig in GRAPH into TARGET as the
# subgraph REGISTER_AS: a class mediapipe::<name>, registered under its name
# when its object is linked, whose GetConfig parses the configuration, kept in
# the program in binary form, afresh on every call (an internal error "Could
# not parse subgraph." when it does not parse). The text is embedded when the
# target is built and put into binary form on first use, when the options'
# extensions are linked into the pool. A relative file is taken from the
# current source folder; the class is rebuilt whenever the file changes.
function(parlune_simple_subgraph target)
  cmake_parse_arguments(A "" "GRAPH;REGISTER_AS" "" ${ARGN})
  if(NOT A_GRAPH OR NOT A_REGISTER_AS)
    message(FATAL_ERROR "parlune_simple_subgraph(${target}): GRAPH and REGISTER_AS are required")
  endif()
  if(NOT A_REGISTER_AS MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "parlune_simple_subgraph(${target}): '${A_REGISTER_AS}' is not a class name")
  endif()
  get_filename_component(path ${A_GRAPH} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/generated/subgraphs/${target}_${A_REGISTER_AS}.cc)
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} "-DFILES=${A_REGISTER_AS}=${path}" -DSUBGRAPH=${A_REGISTER_AS} -DSOURCE=${source}
            -P ${PARLUNE_EMBED_TEXT_SCRIPT}
    DEPENDS ${path} ${PARLUNE_EMBED_TEXT_SCRIPT}
    COMMENT "Embedding subgraph ${A_REGISTER_AS}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source})
endfunction()
