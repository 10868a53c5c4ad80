include(GoogleTest)
find_package(GTest REQUIRED)

# Test and benchmark programs carry line tables and function names only (-g1):
# backtraces in gdb keep their frames, files and lines, and the compiler spends
# far less time on debug information. Libraries keep full -g.
function(parlune_light_debug_info target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
endfunction()

# parlune_test(NAME LABEL label SOURCES ... [LIBS ...] [TIMEOUT s] [PRECOMPILE header ...])
# One GoogleTest executable; every test case becomes its own CTest test, found
# when CTest runs (not at build time), labelled with the component.
# PRECOMPILE: heavy headers most of its sources include; the program then
# precompiles them together with the GoogleTest headers for itself.
function(parlune_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;LIBS;PRECOMPILE" ${ARGN})
  if(NOT A_LABEL)
    message(FATAL_ERROR "parlune_test(${name}): LABEL is required")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  parlune_target_warnings(${name})
  parlune_light_debug_info(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest GTest::gmock_main Threads::Threads)
  if(A_PRECOMPILE)
    target_precompile_headers(${name} PRIVATE <gmock/gmock.h> <gtest/gtest.h> ${A_PRECOMPILE})
  endif()
  set_property(GLOBAL APPEND PROPERTY PARLUNE_TEST_LABELS ${A_LABEL})
  set_property(GLOBAL APPEND PROPERTY PARLUNE_TESTS_OF_${A_LABEL} ${name})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT}
               ENVIRONMENT "PARLUNE_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# parlune_benchmark(NAME SOURCES ... [LIBS ...]): a Google Benchmark program;
# benchmarks are not tests and are run by hand (scripts/bench).
function(parlune_benchmark name)
  if(NOT PARLUNE_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  parlune_target_warnings(${name})
  parlune_light_debug_info(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY PARLUNE_BENCHMARK_TARGETS ${name})
endfunction()

# After every component was added: one target per label, tests_<label>, that
# builds exactly the test programs of that label (the sanitizer stage of
# scripts/test builds only these).
function(parlune_add_label_targets)
  get_property(labels GLOBAL PROPERTY PARLUNE_TEST_LABELS)
  if(labels)
    list(REMOVE_DUPLICATES labels)
  endif()
  foreach(label IN LISTS labels)
    get_property(tests GLOBAL PROPERTY PARLUNE_TESTS_OF_${label})
    add_custom_target(tests_${label})
    add_dependencies(tests_${label} ${tests})
  endforeach()
endfunction()
