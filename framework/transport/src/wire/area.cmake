# Wire formats: the control-message schema is compiled with protoc-c at build
# time; its C output is built as part of zul_wire.
zul_protobuf_c(zul_wire PROTO_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/wire OUT wire PROTOS control.proto)
set(_wire_gen ${CMAKE_CURRENT_BINARY_DIR}/generated/wire)

# libFuzzer target for the stream decoder (-DZUL_BUILD_FUZZERS=ON with clang).
# It is built from the sources the decoder needs, so that the fuzzing build
# does not depend on the rest of the framework.
if(ZUL_BUILD_FUZZERS)
  find_package(fmt REQUIRED)
  find_package(Threads REQUIRED)
  file(GLOB _wire_fuzz_sources ${CMAKE_CURRENT_SOURCE_DIR}/src/wire/*.cc)
  list(APPEND _wire_fuzz_sources
    ${_wire_gen}/control.pb-c.c
    ${CMAKE_CURRENT_SOURCE_DIR}/runtime/src/bytes.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/runtime/src/memory.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/runtime/src/log.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/runtime/src/quote.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/runtime/src/transport_log.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/runtime/src/runtime.cc)
  zul_add_fuzzer(zul_stream_decoder_fuzzer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/stream_decoder_fuzzer.cc ${_wire_fuzz_sources}
    LIBS PkgConfig::GLIB PkgConfig::PROTOBUF_C fmt::fmt Threads::Threads)
  target_include_directories(zul_stream_decoder_fuzzer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include
    ${CMAKE_CURRENT_SOURCE_DIR}/runtime/include ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_BINARY_DIR}/generated)
  target_compile_definitions(zul_stream_decoder_fuzzer PRIVATE ASIO_STANDALONE ASIO_NO_DEPRECATED)
endif()
