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
# It is built from the sources the decoder needs, so that the fuzzing build
# does not depend on the rest of the framework.
if(ZUL_BUILD_FUZZERS)
  file(GLOB _wire_fuzz_sources ${CMAKE_CURRENT_SOURCE_DIR}/src/wire/*.cc)
  list(APPEND _wire_fuzz_sources
    ${_wire_gen}/control.pb-c.c
    ${CMAKE_CURRENT_SOURCE_DIR}/src/stream/log.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/bytes.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/memory.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/log.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/runtime.cc)
  zul_add_fuzzer(zul_stream_decoder_fuzzer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/stream_decoder_fuzzer.cc ${_wire_fuzz_sources}
    LIBS PkgConfig::GLIB PkgConfig::PROTOBUF_C Threads::Threads)
  target_include_directories(zul_stream_decoder_fuzzer PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_BINARY_DIR}/generated)
  target_compile_definitions(zul_stream_decoder_fuzzer PRIVATE ASIO_STANDALONE ASIO_NO_DEPRECATED)
endif()
