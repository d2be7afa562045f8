# Datagram protocol: compiles the legacy control datagram schema with protoc-c.
zul_protobuf_c(zul_datagram PROTO_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/datagram/proto OUT datagram
  PROTOS wuk_legacy_control_datagram.proto)

# libFuzzer target for the datagram decoder and reader (-DZUL_BUILD_FUZZERS=ON with clang).
zul_add_fuzzer(zul_datagram_reader_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/datagram_reader_fuzzer.cc
  LIBS zul_datagram
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/datagram_corpus)
if(TARGET zul_datagram_reader_fuzzer)
  # The decoder's hand-driven clock is shared with the datagram tests.
  target_include_directories(zul_datagram_reader_fuzzer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/datagram)
endif()
