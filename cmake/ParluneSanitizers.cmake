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
# -g1 keeps the line tables that reports print as file:line, without the full
# debug information that costs about as much to write as the code itself.
# The thread sanitizer build compiles at -O1, as its guide recommends: gcc's -O1
# costs a fifth more to compile than -O0, and code at -O0 runs several times
# slower under it. The address sanitizer build compiles at -O0: clang's -O1
# with the address and undefined-behaviour checks costs two and a half to four
# times its -O0, the suites run about a quarter longer, and every access is
# checked the same (none is optimised away).
if(PARLUNE_TSAN)
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
elseif(PARLUNE_ASAN)
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O0 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O0 -g1 -DNDEBUG")
endif()

# parlune_asan_keep_speed(target): the address sanitizer build compiles this
# library at -O1 all the same. For code whose speed other code's deadlines
# depend on: the inference kernels run once a frame in the processor, and at
# -O0 (every vector index a checked call) a frame on two busy cores takes
# longer than the client library waits for its composite.
function(parlune_asan_keep_speed target)
  if(PARLUNE_ASAN)
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()
