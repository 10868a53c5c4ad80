# parlune_proto_library(NAME PROTOS a.proto ... [DEPS other_proto_lib ...] [IMPORT_DIRS ...])
# Compiles .proto files with the installed protoc into a static library. The
# generated headers are included as "<path relative to the source root>.pb.h".
function(parlune_proto_library name)
  cmake_parse_arguments(A "" "" "PROTOS;DEPS;IMPORT_DIRS" ${ARGN})
  find_package(Protobuf REQUIRED)
  set(out_root ${PROJECT_BINARY_DIR}/proto_gen)
  set(srcs)
  set(import_args -I${PROJECT_SOURCE_DIR})
  foreach(dir IN LISTS A_IMPORT_DIRS)
    list(APPEND import_args -I${dir})
  endforeach()
  foreach(proto IN LISTS A_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(cc ${out_root}/${stem}.pb.cc)
    set(hh ${out_root}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${hh}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_root}
      COMMAND protobuf::protoc ${import_args} --cpp_out=${out_root} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND srcs ${cc})
  endforeach()
  add_library(${name} STATIC ${srcs})
  parlune_relax_warnings(${name})
  target_include_directories(${name} PUBLIC ${out_root} ${Protobuf_INCLUDE_DIRS})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${A_DEPS})
endfunction()
