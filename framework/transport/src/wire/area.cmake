# Wire formats: the control-message schema is compiled with protoc-c at build
# time; its C output is built as part of zul_wire.
zul_protobuf_c(zul_wire PROTO_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/wire OUT wire PROTOS control.proto)

# libFuzzer target for the stream decoder (-DZUL_BUILD_FUZZERS=ON with clang;
# its seeds are replayed in the sanitizer build):
# framing alone, without the rest of the framework.
zul_add_fuzzer(zul_stream_decoder_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/stream_decoder_fuzzer.cc
  LIBS zul_wire
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/stream_corpus)
if(TARGET zul_stream_decoder_fuzzer)
  target_include_directories(zul_stream_decoder_fuzzer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()
