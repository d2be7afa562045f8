# libFuzzer target of the QUIC datagram routing (-DZUL_BUILD_FUZZERS=ON with
# clang; its seeds are replayed in the sanitizer build): arbitrary DATAGRAM
# payloads through the preamble router and arbitrary packets through the
# sender, over the transport that holds the routing (the sanitizer stage
# builds it anyway, for the channel layer).
zul_add_fuzzer(zul_quic_datagram_routing_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/quic_datagram_routing_fuzzer.cc
  LIBS zul_transport
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/quic_datagram_routing_corpus)

# libFuzzer target of the QUIC message reader: arbitrary DATAGRAM payloads
# through the router into the readers of three streams and arbitrary stream
# bytes in chunks, over the transport that holds the routing and the reader.
zul_add_fuzzer(zul_quic_message_reader_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/quic_message_reader_fuzzer.cc
  LIBS zul_transport
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/quic_message_reader_corpus)
if(TARGET zul_quic_message_reader_fuzzer)
  target_include_directories(zul_quic_message_reader_fuzzer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/datagram)
endif()
