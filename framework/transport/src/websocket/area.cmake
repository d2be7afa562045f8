# libFuzzer target for the frame codec (-DZUL_BUILD_FUZZERS=ON with clang;
# its seeds are replayed in the sanitizer build), over the stream transports
# that hold it (built in the sanitizer stage anyway).
zul_add_fuzzer(zul_websocket_frame_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/websocket_frame_fuzzer.cc
  LIBS zul_stream_transports
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/websocket_frame_corpus)

# The same for the opening handshake's HTTP head parser.
zul_add_fuzzer(zul_websocket_head_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/websocket_head_fuzzer.cc
  LIBS zul_stream_transports
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/websocket_head_corpus)
