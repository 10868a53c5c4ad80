# Build-cost settings of the toolchain that change no code the compiler emits.
include(CheckLinkerFlag)

# lld links in a fraction of GNU ld's time (the sanitizer builds' programs are
# large) and takes the same options we use (version scripts, --no-undefined,
# --exclude-libs). Without lld the system's default linker is used.
option(PARLUNE_LLD "Link with lld when the compiler can use it" ON)
if(PARLUNE_LLD)
  check_linker_flag(CXX "-fuse-ld=lld" PARLUNE_HAVE_LLD)
  if(PARLUNE_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# gcc collects the garbage of its own heap from 128 MiB on and again each time
# the heap doubles; our heaviest translation units (unity batches, test files
# full of GoogleTest expansions) allocate 0.4 to 1.4 GiB, and up to a fifth of
# their compile goes to collecting. Collecting only past 1 GiB costs a compile
# at most that much more memory.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=100 --param=ggc-min-heapsize=1048576)
endif()
