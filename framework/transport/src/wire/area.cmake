# Wire formats: the control-message schema is compiled with protoc-c at build
# time; its C output is built as part of zul_transport.
find_program(ZUL_PROTOC_C protoc-c REQUIRED)
pkg_check_modules(PROTOBUF_C REQUIRED IMPORTED_TARGET libprotobuf-c)

set(_wire_gen ${CMAKE_CURRENT_BINARY_DIR}/generated/wire)
file(MAKE_DIRECTORY ${_wire_gen})
add_custom_command(
  OUTPUT ${_wire_gen}/control.pb-c.c ${_wire_gen}/control.pb-c.h
  COMMAND ${ZUL_PROTOC_C} --c_out=${_wire_gen} -I ${CMAKE_CURRENT_SOURCE_DIR}/src/wire
          ${CMAKE_CURRENT_SOURCE_DIR}/src/wire/control.proto
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/wire/control.proto
  COMMENT "protoc-c control.proto")
set_source_files_properties(${_wire_gen}/control.pb-c.c PROPERTIES COMPILE_OPTIONS -w)
target_sources(zul_transport PRIVATE ${_wire_gen}/control.pb-c.c)
target_include_directories(zul_transport PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(zul_transport PUBLIC PkgConfig::PROTOBUF_C)

# libFuzzer target for the stream decoder (-DZUL_BUILD_FUZZERS=ON with clang).
zul_add_fuzzer(zul_stream_decoder_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/stream_decoder_fuzzer.cc
  LIBS zul_transport)
