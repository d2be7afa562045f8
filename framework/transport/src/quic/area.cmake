# libFuzzer target of the QUIC datagram routing (-DZUL_BUILD_FUZZERS=ON with
# clang; its seeds are replayed in the sanitizer build): arbitrary DATAGRAM
# payloads through the preamble router and arbitrary packets through the
# sender, with the routing's sources alone.
zul_add_fuzzer(zul_quic_datagram_routing_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/quic_datagram_routing_fuzzer.cc
  LIBS zul_datagram jov_quic
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/quic_datagram_routing_corpus)
if(TARGET zul_quic_datagram_routing_fuzzer)
  zul_transport_parsers(zul_quic_datagram_routing_fuzzer quic/routing)
endif()

# libFuzzer target of the QUIC message reader: arbitrary DATAGRAM payloads
# through the router into the readers of three streams and arbitrary stream
# bytes in chunks, with the routing's and the reader's sources alone.
zul_add_fuzzer(zul_quic_message_reader_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/quic_message_reader_fuzzer.cc
  LIBS zul_stream zul_datagram jov_quic
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/quic_message_reader_corpus)
if(TARGET zul_quic_message_reader_fuzzer)
  zul_transport_parsers(zul_quic_message_reader_fuzzer quic/routing quic/reader)
  target_include_directories(zul_quic_message_reader_fuzzer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/datagram)
endif()
