if(PARLUNE_ASAN AND PARLUNE_TSAN)
  message(FATAL_ERROR "PARLUNE_ASAN and PARLUNE_TSAN cannot be combined")
endif()
if(PARLUNE_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang links its runtime statically into programs only, so our shared
    # libraries (linked with --no-undefined) would miss it: take the shared
    # runtime, as gcc does, and find it where clang keeps it.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} --print-runtime-dir
                    OUTPUT_VARIABLE clang_runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    add_link_options(-shared-libasan -Wl,-rpath,${clang_runtime_dir})
  endif()
  add_compile_definitions(PARLUNE_SANITIZER_ASAN=1)
endif()
if(PARLUNE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(PARLUNE_SANITIZER_TSAN=1)
endif()
# Sanitizer builds exist to run the tests once, on a machine with few cores.
# -O1 instruments every access as -O2 does and is what the sanitizers' own
# guides recommend; -g1 keeps the line tables that reports print as file:line,
# without the full debug information that costs about as much to write as the
# code itself.
if(PARLUNE_ASAN OR PARLUNE_TSAN)
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
endif()
