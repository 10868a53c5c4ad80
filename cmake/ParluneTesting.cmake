include(GoogleTest)
find_package(GTest REQUIRED)

# parlune_test(NAME LABEL label SOURCES ... [LIBS ...] [TIMEOUT s])
# One GoogleTest executable; every test case becomes its own CTest test, found
# when CTest runs (not at build time), labelled with the component.
function(parlune_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT A_LABEL)
    message(FATAL_ERROR "parlune_test(${name}): LABEL is required")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  parlune_target_warnings(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest GTest::gmock_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT}
               ENVIRONMENT "PARLUNE_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR};PARLUNE_BUILD_DIR=${PROJECT_BINARY_DIR}")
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
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY PARLUNE_BENCHMARK_TARGETS ${name})
endfunction()
