# Sources are named as the repository names them, in every build type: the
# compiler maps the checkout and the build folder away from every file name it
# writes (__FILE__ in log records, assertion texts and the flags library's
# help; the debug information's file names and compile folder). A shipped
# program then carries no path of the machine it was built on, and an object
# is the same whichever checkout compiled it, so ccache shares it between
# checkouts with its debug information right for each.
#
# gdb finds the sources when started in the checkout (or given it with
# "directory"); for a build folder inside the checkout the compile folder
# reads as that folder relative to the checkout ("build"), where gdb finds the
# generated sources.
#
# gcc uses the last matching map (clang the longest), so the build folder's
# map, inside the checkout, comes after the checkout's. ccache hands the
# compiler sources under its base folder (the checkout) as paths relative to
# the build folder, which the last map takes away too; unity batches include
# their sources by absolute path, which the first one takes.
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=" "-ffile-prefix-map=${CMAKE_BINARY_DIR}/=")
file(RELATIVE_PATH parlune_source_from_build "${CMAKE_BINARY_DIR}" "${CMAKE_SOURCE_DIR}")
string(REGEX REPLACE "/+$" "" parlune_source_from_build "${parlune_source_from_build}")
if(PARLUNE_CCACHE AND parlune_source_from_build)
  add_compile_options("-ffile-prefix-map=${parlune_source_from_build}/=")
endif()
