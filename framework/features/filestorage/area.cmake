# The file-storage feature: the "filestorage" channel's protocol (schema
# compiled with protoc-c, server envelopes decoded through the wire layer's
# checked walk), the channel with its chunked uploads, the items, the
# component with downloads and upload planning, and their client wiring.
set(ZUL_FILESTORAGE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/filestorage)
zul_glob_sources(ZUL_FILESTORAGE_SOURCES ${ZUL_FILESTORAGE_DIR}/src)
target_sources(zul_features PRIVATE ${ZUL_FILESTORAGE_SOURCES})
target_include_directories(zul_features PRIVATE ${ZUL_FILESTORAGE_DIR}/src
  PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/generated ${CMAKE_CURRENT_BINARY_DIR}/include)
zul_protobuf_c(zul_features PROTO_DIR ${ZUL_FILESTORAGE_DIR}/src/protocol OUT protocol PROTOS filestorage.proto)
zul_mkenums(zul_features NAME zul-filestorage-enum-types
  HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/include/zul/zul-filestorage-types.h)
# What the fuzz target and its seeds' test compile of the feature: the
# channel and its items over the schema's generated code, their enumeration
# types and the decoder of its envelopes. The generated headers are listed
# too, so that they are written before any of these sources compiles.
set(ZUL_FILESTORAGE_CHANNEL_SOURCES ${ZUL_FILESTORAGE_DIR}/src/channel/filestorage_channel.cc
  ${ZUL_FILESTORAGE_DIR}/src/component/filestorage_item.cc ${ZUL_FILESTORAGE_DIR}/src/protocol/filestorage_protocol.cc
  ${CMAKE_CURRENT_BINARY_DIR}/generated/protocol/filestorage.pb-c.c ${CMAKE_CURRENT_BINARY_DIR}/generated/protocol/filestorage.pb-c.h
  ${CMAKE_CURRENT_BINARY_DIR}/include/zul/zul-filestorage-enum-types.c
  ${CMAKE_CURRENT_BINARY_DIR}/include/zul/zul-filestorage-enum-types.h)

if(ZUL_BUILD_TESTS)
  zul_add_test(zul_filestorage_tests
    SOURCES ${ZUL_FILESTORAGE_DIR}/tests/protocol_test.cc ${ZUL_FILESTORAGE_DIR}/tests/item_test.cc
            ${ZUL_FILESTORAGE_DIR}/tests/channel_test.cc ${ZUL_FILESTORAGE_DIR}/tests/upload_test.cc ${ZUL_FILESTORAGE_DIR}/tests/component_test.cc ${ZUL_FILESTORAGE_DIR}/tests/planning_test.cc
    LIBS zul_features zul_test_server zul_test_support zul_test_headers LABELS filestorage TIMEOUT 120)
  target_include_directories(zul_filestorage_tests PRIVATE ${ZUL_FILESTORAGE_DIR}/src ${ZUL_FILESTORAGE_DIR}/tests)
  target_compile_definitions(zul_filestorage_tests PRIVATE
    ZUL_FILESTORAGE_PROTO_DIR="${ZUL_FILESTORAGE_DIR}/src/protocol")
endif()

# The fuzz target's seeds replayed by a small program of their own (label
# peer-input: the sanitizer stage builds and runs it).
if(ZUL_BUILD_TESTS)
  zul_add_test(zul_filestorage_fuzz_seeds_tests
    SOURCES ${ZUL_FILESTORAGE_DIR}/tests/fuzz_seeds_test.cc ${ZUL_FILESTORAGE_DIR}/fuzz/filestorage_server_message_fuzzer.cc
    LIBS zul_test_headers LABELS filestorage peer-input TIMEOUT 120)
  zul_features_compile_into(zul_filestorage_fuzz_seeds_tests ${ZUL_FILESTORAGE_CHANNEL_SOURCES})
  target_include_directories(zul_filestorage_fuzz_seeds_tests PRIVATE ${ZUL_FILESTORAGE_DIR}/src)
  target_compile_definitions(zul_filestorage_fuzz_seeds_tests PRIVATE
    ZUL_FILESTORAGE_FUZZ_CORPUS="${ZUL_FILESTORAGE_DIR}/fuzz/corpus/server_message")
endif()

# libFuzzer target: decoding of the channel's server messages and their
# handling on a channel whose tables hold stand-in entries.
zul_add_fuzzer(zul_filestorage_server_message_fuzzer
  SOURCES ${ZUL_FILESTORAGE_DIR}/fuzz/filestorage_server_message_fuzzer.cc
  LIBS zul_test_headers
  CORPUS ${ZUL_FILESTORAGE_DIR}/fuzz/corpus/server_message)
zul_features_compile_into(zul_filestorage_server_message_fuzzer ${ZUL_FILESTORAGE_CHANNEL_SOURCES})
if(TARGET zul_filestorage_server_message_fuzzer)
  target_include_directories(zul_filestorage_server_message_fuzzer PRIVATE ${ZUL_FILESTORAGE_DIR}/src)
endif()
