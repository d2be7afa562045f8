# Datagram protocol: compiles the legacy control datagram schema with protoc-c.
find_program(ZUL_PROTOC_C protoc-c REQUIRED)
pkg_check_modules(PROTOBUF_C REQUIRED IMPORTED_TARGET libprotobuf-c)
set(_dgram_proto_dir ${CMAKE_CURRENT_SOURCE_DIR}/src/datagram/proto)
set(_dgram_gen_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/datagram)
file(MAKE_DIRECTORY ${_dgram_gen_dir})
add_custom_command(
  OUTPUT ${_dgram_gen_dir}/wuk_legacy_control_datagram.pb-c.c ${_dgram_gen_dir}/wuk_legacy_control_datagram.pb-c.h
  COMMAND ${ZUL_PROTOC_C} --proto_path=${_dgram_proto_dir} --c_out=${_dgram_gen_dir}
          ${_dgram_proto_dir}/wuk_legacy_control_datagram.proto
  DEPENDS ${_dgram_proto_dir}/wuk_legacy_control_datagram.proto
  COMMENT "protoc-c wuk_legacy_control_datagram.proto")
target_sources(zul_transport PRIVATE ${_dgram_gen_dir}/wuk_legacy_control_datagram.pb-c.c)
target_include_directories(zul_transport PRIVATE ${_dgram_gen_dir})
target_link_libraries(zul_transport PUBLIC PkgConfig::PROTOBUF_C)

# libFuzzer target for the datagram decoder and reader (-DZUL_BUILD_FUZZERS=ON with clang).
zul_add_fuzzer(zul_datagram_reader_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/datagram_reader_fuzzer.cc
  LIBS zul_transport)
if(TARGET zul_datagram_reader_fuzzer)
  # The decoder's hand-driven clock is shared with the datagram tests.
  target_include_directories(zul_datagram_reader_fuzzer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/datagram)
endif()
