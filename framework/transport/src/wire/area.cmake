# Wire formats: the control-message schema is compiled with protoc-c at build
# time; its C output is built as part of zul_transport.
zul_protobuf_c(zul_transport PROTO_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/wire OUT wire PROTOS control.proto)

# libFuzzer target for the stream decoder (-DZUL_BUILD_FUZZERS=ON with clang).
# Linked against the transport library as the datagram fuzzer is, so that it
# builds with whatever the decoder's sources need.
zul_add_fuzzer(zul_stream_decoder_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/stream_decoder_fuzzer.cc
  LIBS zul_transport)
