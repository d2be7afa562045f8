# libFuzzer target for the frame codec (-DZUL_BUILD_FUZZERS=ON with clang;
# its seeds are replayed in the sanitizer build): the codec's sources alone.
zul_add_fuzzer(zul_websocket_frame_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/websocket_frame_fuzzer.cc
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/websocket_frame_corpus)
if(TARGET zul_websocket_frame_fuzzer)
  zul_transport_parsers(zul_websocket_frame_fuzzer websocket/protocol)
endif()

# The same for the opening handshake's HTTP head parser.
zul_add_fuzzer(zul_websocket_head_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/websocket_head_fuzzer.cc
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/websocket_head_corpus)
if(TARGET zul_websocket_head_fuzzer)
  zul_transport_parsers(zul_websocket_head_fuzzer websocket/head http/status_line)
endif()
