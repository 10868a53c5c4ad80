include(GoogleTest)
find_package(GTest REQUIRED)

# Test programs run once per build and check behaviour, not speed, so they are
# compiled at -O0 (PARLUNE_TEST_OPT), while the libraries they test keep their
# build's level (-O2; -O1 or -O0 and fully instrumented in the sanitizer builds), so
# every check still covers the code under test. GoogleTest's expansions are the
# bulk of a test file: at -O0 a test file costs a quarter less to compile than
# at -O1 in the normal build and half as much in the sanitizer builds, and the
# suites run about as fast, as their time goes to the libraries. Benchmarks are
# not test programs and keep -O2. gcc before 13 reports false -Warray-bounds
# and -Wstringop-overflow alarms at -O1 inside std::string's own copy (inlined
# from its failed_write path, a known libstdc++ false positive); test programs
# built so do without those two.
set(PARLUNE_TEST_OPT 0 CACHE STRING
    "Optimisation level of test programs in optimised builds (0 to 3, or empty: the build's own)")
function(_parlune_test_optimisation target)
  if(PARLUNE_TEST_OPT STREQUAL "")
    return()
  endif()
  if(NOT PARLUNE_TEST_OPT MATCHES "^[0-3]$")
    message(FATAL_ERROR "PARLUNE_TEST_OPT must be 0, 1, 2, 3 or empty, not '${PARLUNE_TEST_OPT}'")
  endif()
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O${PARLUNE_TEST_OPT}>)
  if(PARLUNE_TEST_OPT STREQUAL "1" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE
      $<$<CONFIG:RelWithDebInfo,Release>:-Wno-array-bounds -Wno-stringop-overflow>)
  endif()
endfunction()

# Most of a test file's compile is spent on what every test file repeats: the
# GoogleTest and GoogleMock templates, the standard library, the component's
# headers, each parsed and instantiated and emitted once per file. A test
# program therefore compiles its files in batches (CMake's unity build: one
# compiler run includes up to PARLUNE_TEST_UNITY_BATCH of its sources), which
# costs a half to two thirds less. The files of a batch share one translation
# unit: names at file scope, in anonymous namespaces included, must differ
# between the test files of one program, and a macro or using-directive of one
# file reaches the next. A file that cannot share opts out with NO_UNITY
# (parlune_test); sources with source-level definitions or options are never
# batched. The batch size is that of the libraries (cmake/ParluneComponents.cmake).
option(PARLUNE_TEST_UNITY "Compile the files of one test program in batches (unity build)" ON)
set(PARLUNE_TEST_UNITY_BATCH 16 CACHE STRING "Test files per unity batch")

# Every test program reads the GoogleTest and GoogleMock headers, which cost
# more to compile than most test files themselves. They are precompiled once
# per build folder (once per flavour: plain, asan, tsan) by the program
# parlune_test_pch, and every test program without headers of its own reuses
# that one. A precompiled header only fits the options it was made with, so its
# host is a test-like program made here, in the top folder: -fPIE and the
# global options, as every test program. An option that makes it unfit (-fPIC,
# a sanitizer only some targets get) fails under WERROR (-Winvalid-pch) and
# costs a plain parse without it, never a wrong build.
option(PARLUNE_TEST_PCH "Test programs share one precompiled GoogleTest/GoogleMock header" ON)
if(PARLUNE_TEST_PCH)
  set(parlune_test_pch_source ${PROJECT_BINARY_DIR}/parlune_test_pch.cpp)
  file(CONFIGURE OUTPUT ${parlune_test_pch_source}
       CONTENT "// Host of the precompiled test header shared by every test program.\n")
  add_executable(parlune_test_pch EXCLUDE_FROM_ALL ${parlune_test_pch_source})
  parlune_target_warnings(parlune_test_pch)
  target_link_libraries(parlune_test_pch PRIVATE GTest::gmock GTest::gtest GTest::gmock_main Threads::Threads)
  target_precompile_headers(parlune_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
  _parlune_test_optimisation(parlune_test_pch)
endif()

# parlune_test(NAME LABEL label SOURCES ... [LIBS ...] [TIMEOUT s] [PRECOMPILE header ...]
#              [GROUP program] [DEFINES def ...] [RESOURCE_LOCK name] [NO_UNITY source ...])
# A GoogleTest executable; every test case becomes its own CTest test (Suite.Case),
# found when CTest runs (not at build time), labelled with the component.
# PRECOMPILE: heavy headers most of its sources include; the program then
# reuses a precompiled header of them together with the GoogleTest headers,
# shared with every test program that names the same headers, instead of the
# shared test header.
# GROUP: the sources join one program of that name, shared by every parlune_test
# of the same folder that names it (one link and one test discovery instead of
# one per test file). LABEL, TIMEOUT and the folder must be the same for all of
# a group. NAME is then an INTERFACE target linked into the program: it takes
# add_dependencies() and INTERFACE usage requirements; DEFINES apply to its
# own sources only (as source-level definitions, which keep those files out of
# unity batches: a define every file of a group needs belongs on the program). Test files of one group share a program, so their suites,
# fixtures and helpers must not clash (anonymous namespace) and none of them
# may bring its own main.
# RESOURCE_LOCK: CTest runs no two tests holding that name at once (tests that
# meet one fixed machine-wide object); not with GROUP.
# NO_UNITY: these of its sources are compiled on their own, not batched with
# the other files of the program (see PARLUNE_TEST_UNITY).
# Every program is compiled with PARLUNE_TEST_PROGRAM, its own file name.
function(parlune_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT;GROUP;RESOURCE_LOCK" "SOURCES;LIBS;PRECOMPILE;DEFINES;NO_UNITY" ${ARGN})
  if(NOT A_LABEL)
    message(FATAL_ERROR "parlune_test(${name}): LABEL is required")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(A_NO_UNITY)
    set_source_files_properties(${A_NO_UNITY} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(NOT A_GROUP)
    _parlune_test_program(${name} "${A_LABEL}" ${A_TIMEOUT} "${A_PRECOMPILE}" "${A_RESOURCE_LOCK}" "${A_LIBS}")
    target_sources(${name} PRIVATE ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS})
    if(A_DEFINES)
      target_compile_definitions(${name} PRIVATE ${A_DEFINES})
    endif()
    return()
  endif()

  set(program ${A_GROUP})
  if(A_RESOURCE_LOCK)
    message(FATAL_ERROR "parlune_test(${name}): RESOURCE_LOCK needs a program of its own, not a GROUP")
  endif()
  if(A_PRECOMPILE)
    message(FATAL_ERROR "parlune_test(${name}): a GROUP program uses the shared test header; PRECOMPILE needs its own program")
  endif()
  if(NOT TARGET ${program})
    _parlune_test_program(${program} "${A_LABEL}" ${A_TIMEOUT} "")
    set_target_properties(${program} PROPERTIES PARLUNE_TEST_GROUP "${A_LABEL};${A_TIMEOUT}")
  else()
    get_target_property(group ${program} PARLUNE_TEST_GROUP)
    get_target_property(group_dir ${program} SOURCE_DIR)
    if(NOT group STREQUAL "${A_LABEL};${A_TIMEOUT}" OR NOT group_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      message(FATAL_ERROR "parlune_test(${name}): GROUP ${program} has label;timeout ${group} in ${group_dir}; "
                          "this one ${A_LABEL};${A_TIMEOUT} in ${CMAKE_CURRENT_SOURCE_DIR}: use another GROUP")
    endif()
  endif()
  target_sources(${program} PRIVATE ${A_SOURCES})
  add_library(${name} INTERFACE)
  target_link_libraries(${program} PRIVATE ${name} ${A_LIBS})
  if(A_DEFINES)
    set_property(SOURCE ${A_SOURCES} APPEND PROPERTY COMPILE_DEFINITIONS ${A_DEFINES})
  endif()
endfunction()

# The programs that precompile the same heavy headers share one precompiled
# header, made by a host program of their own (as parlune_test_pch for the
# GoogleTest headers alone): one compile of the headers per build folder, not
# one per program. The host links the libraries of the first program that asks
# for it, which give the headers' include folders and generated files.
function(_parlune_test_pch_host out headers libs)
  string(MD5 key "${headers}")
  string(SUBSTRING "${key}" 0 10 key)
  set(host parlune_test_pch_${key})
  if(NOT TARGET ${host})
    set(source ${PROJECT_BINARY_DIR}/${host}.cpp)
    file(CONFIGURE OUTPUT ${source}
         CONTENT "// Host of a precompiled test header shared by the test programs that read ${headers}.\n")
    add_executable(${host} EXCLUDE_FROM_ALL ${source})
    parlune_target_warnings(${host})
    target_link_libraries(${host} PRIVATE GTest::gmock GTest::gtest GTest::gmock_main Threads::Threads ${libs})
    target_precompile_headers(${host} PRIVATE <gmock/gmock.h> <gtest/gtest.h> ${headers})
    _parlune_test_optimisation(${host})
  endif()
  set(${out} ${host} PARENT_SCOPE)
endfunction()

# Most tests wait more than they compute (peers, time-outs, process starts), so
# scripts/test runs twice as many at once as there are cores. The tests of
# these labels keep a core busy each (rendering, decoding, inference, the
# processor program) and count for two, which keeps as many of them at once as
# there are cores.
set(PARLUNE_BUSY_TEST_LABELS backdrop bgfx browserhost_webkit trv_vp velmora_arch velmora_calculators
    velmora_effects vidmill zrk zrk_calculators)

# The executable behind parlune_test: warnings, the GoogleTest main, its precompiled header, its label and test discovery.
function(_parlune_test_program program label timeout precompile)
  set(resource_lock_property "")
  if(ARGC GREATER 4 AND NOT "${ARGV4}" STREQUAL "")
    set(resource_lock_property RESOURCE_LOCK "${ARGV4}")
  endif()
  set(libs "")
  if(ARGC GREATER 5)
    set(libs "${ARGV5}")
  endif()
  add_executable(${program})
  parlune_target_warnings(${program})
  target_link_libraries(${program} PRIVATE GTest::gmock GTest::gtest GTest::gmock_main Threads::Threads)
  target_compile_definitions(${program} PRIVATE PARLUNE_TEST_PROGRAM="${program}")
  _parlune_test_optimisation(${program})
  if(PARLUNE_TEST_UNITY)
    set_target_properties(${program} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${PARLUNE_TEST_UNITY_BATCH})
    # A fixture in a test file's anonymous namespace is the usual pattern; gcc
    # takes the files of a batch for headers and warns of it (there it would
    # mean one type per translation unit; here there is one unit).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${program} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  if(precompile)
    _parlune_test_pch_host(host "${precompile}" "${libs}")
    target_precompile_headers(${program} REUSE_FROM ${host})
  elseif(TARGET parlune_test_pch)
    target_precompile_headers(${program} REUSE_FROM parlune_test_pch)
  endif()
  set(processors_property "")
  if(label IN_LIST PARLUNE_BUSY_TEST_LABELS)
    set(processors_property PROCESSORS 2)
  endif()
  set_property(GLOBAL APPEND PROPERTY PARLUNE_TEST_LABELS ${label})
  # The folder's label for its benchmarks (the first test program's).
  get_property(folder_label DIRECTORY PROPERTY PARLUNE_TEST_LABEL)
  if(NOT folder_label)
    set_property(DIRECTORY PROPERTY PARLUNE_TEST_LABEL ${label})
  endif()
  set_property(GLOBAL APPEND PROPERTY PARLUNE_TESTS_OF_${label} ${program})
  gtest_discover_tests(${program}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${label}" TIMEOUT ${timeout} ${resource_lock_property} ${processors_property}
               ENVIRONMENT "PARLUNE_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# parlune_benchmark(NAME SOURCES ... [LIBS ...] [LABEL label]): a Google
# Benchmark program; benchmarks are not tests and are run by hand:
# scripts/bench builds and runs them all (or those of one label) and prints
# one table of their ratios against their baselines (testkit/bench_ratio).
# LABEL: the component's label, as its tests have it (ctest -L); without it,
# the label of the first test program of the benchmark's folder or of the
# nearest folder above it that has one.
function(parlune_benchmark name)
  if(NOT PARLUNE_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(A "" "LABEL" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  parlune_target_warnings(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES PARLUNE_BENCHMARK_LABEL "${A_LABEL}")
  set_property(GLOBAL APPEND PROPERTY PARLUNE_BENCHMARK_TARGETS ${name})
endfunction()

# The label of benchmark `target` (see parlune_benchmark), once every folder
# was added; the target's own name when no folder on its way up has tests.
function(_parlune_benchmark_label out target)
  get_target_property(label ${target} PARLUNE_BENCHMARK_LABEL)
  get_target_property(dir ${target} SOURCE_DIR)
  while(NOT label AND dir)
    get_property(label DIRECTORY ${dir} PROPERTY PARLUNE_TEST_LABEL)
    get_property(dir DIRECTORY ${dir} PROPERTY PARENT_DIRECTORY)
  endwhile()
  if(NOT label)
    set(label ${target})
  endif()
  set(${out} ${label} PARENT_SCOPE)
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
