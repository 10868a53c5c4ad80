find_program(PARLUNE_CCACHE ccache)
# pch_defines,time_macros: ccache caches the sources that use a precompiled
# header (the graph framework uses one).
if(PARLUNE_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros ${PARLUNE_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()
# clang writes the headers' times into a precompiled header and refuses it when
# they differ, so one that ccache hands back would fail: leave the times out.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()
