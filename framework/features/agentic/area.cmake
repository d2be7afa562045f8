# The agent channel: its protocol (package zul.agentic, generated into
# generated/agentic; the server envelope's checked decoder and the client
# requests' encoder in src/protocol, part of zul_features_protocol), the
# "agentic" channel and the agent component.
set(ZUL_AGENTIC_DIR ${CMAKE_CURRENT_SOURCE_DIR}/agentic)
zul_glob_sources(ZUL_AGENTIC_SOURCES ${ZUL_AGENTIC_DIR}/src)
set(ZUL_AGENTIC_PROTOCOL_SOURCES ${ZUL_AGENTIC_SOURCES})
list(FILTER ZUL_AGENTIC_PROTOCOL_SOURCES INCLUDE REGEX "${ZUL_FEATURES_PROTOCOL_REGEX}")
list(FILTER ZUL_AGENTIC_SOURCES EXCLUDE REGEX "${ZUL_FEATURES_PROTOCOL_REGEX}")
target_sources(zul_features PRIVATE ${ZUL_AGENTIC_SOURCES})
target_sources(zul_features_protocol PRIVATE ${ZUL_AGENTIC_PROTOCOL_SOURCES})
target_include_directories(zul_features_protocol PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/generated/agentic)
target_include_directories(zul_features_protocol PRIVATE ${ZUL_AGENTIC_DIR}/src)
target_include_directories(zul_features PRIVATE ${ZUL_AGENTIC_DIR}/src)
zul_protobuf_c(zul_features_protocol PROTO_DIR ${ZUL_AGENTIC_DIR}/protocol OUT agentic PROTOS agentic.proto)

if(ZUL_BUILD_TESTS)
  # The protocol alone (peer input: links zul_features_protocol only).
  zul_add_test(zul_agentic_protocol_tests
    SOURCES ${ZUL_AGENTIC_DIR}/tests/agentic_protocol_test.cc
    LIBS zul_features_protocol zul_test_support LABELS agentic peer-input)
  # The channel and the component against the test server's agentic half.
  zul_add_test(zul_agentic_tests
    SOURCES ${ZUL_AGENTIC_DIR}/tests/agentic_channel_test.cc ${ZUL_AGENTIC_DIR}/tests/agentic_component_test.cc
            ${ZUL_AGENTIC_DIR}/tests/agentic_client_test.cc
    LIBS zul_features zul_test_server zul_test_support zul_test_headers LABELS agentic TIMEOUT 60)
  foreach(t zul_agentic_protocol_tests zul_agentic_tests)
    target_include_directories(${t} PRIVATE ${ZUL_AGENTIC_DIR}/src)
  endforeach()
  find_program(ZUL_PROTOC protoc)
  target_compile_definitions(zul_agentic_protocol_tests PRIVATE
    ZUL_PROTOC="${ZUL_PROTOC}"
    ZUL_AGENTIC_PROTO_DIR="${ZUL_AGENTIC_DIR}/protocol")
  # The fuzz target's seeds replay against a real channel object.
  target_sources(zul_agentic_tests PRIVATE ${ZUL_AGENTIC_DIR}/fuzz/agentic_server_message_fuzzer.cc)
  target_compile_definitions(zul_agentic_tests PRIVATE
    ZUL_AGENTIC_FUZZ_CORPUS="${ZUL_AGENTIC_DIR}/fuzz/corpus/server_message")
endif()

# libFuzzer target: one server body decoded with a counting allocator and
# handed to the channel's handle_message.
zul_add_fuzzer(zul_agentic_server_message_fuzzer
  SOURCES ${ZUL_AGENTIC_DIR}/fuzz/agentic_server_message_fuzzer.cc
  LIBS zul_test_headers
  CORPUS ${ZUL_AGENTIC_DIR}/fuzz/corpus/server_message)
zul_features_compile_into(zul_agentic_server_message_fuzzer ${ZUL_AGENTIC_DIR}/src/channel/agentic_channel.cc)
if(TARGET zul_agentic_server_message_fuzzer)
  target_include_directories(zul_agentic_server_message_fuzzer PRIVATE ${ZUL_AGENTIC_DIR}/src)
endif()
