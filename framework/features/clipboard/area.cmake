# The clipboard feature: the channel protocol (schema compiled with protoc-c,
# server envelopes decoded through the wire layer's checked walk) and what
# each server message does.
set(ZUL_CLIPBOARD_DIR ${CMAKE_CURRENT_SOURCE_DIR}/clipboard)
zul_glob_sources(ZUL_CLIPBOARD_SOURCES ${ZUL_CLIPBOARD_DIR}/src)
set(ZUL_CLIPBOARD_PROTOCOL_SOURCES ${ZUL_CLIPBOARD_SOURCES})
list(FILTER ZUL_CLIPBOARD_PROTOCOL_SOURCES INCLUDE REGEX "${ZUL_FEATURES_PROTOCOL_REGEX}")
list(FILTER ZUL_CLIPBOARD_SOURCES EXCLUDE REGEX "${ZUL_FEATURES_PROTOCOL_REGEX}")
target_sources(zul_features PRIVATE ${ZUL_CLIPBOARD_SOURCES})
# The local pasteboard is GDK 4's clipboard (libgtk-4-dev).
pkg_check_modules(ZUL_CLIPBOARD_GDK REQUIRED IMPORTED_TARGET gtk4)
target_link_libraries(zul_features PRIVATE PkgConfig::ZUL_CLIPBOARD_GDK)
target_sources(zul_features_protocol PRIVATE ${ZUL_CLIPBOARD_PROTOCOL_SOURCES})
target_include_directories(zul_features_protocol PUBLIC ${ZUL_CLIPBOARD_DIR}/src ${CMAKE_CURRENT_BINARY_DIR}/generated)
zul_protobuf_c(zul_features_protocol PROTO_DIR ${ZUL_CLIPBOARD_DIR}/src/protocol OUT protocol PROTOS clipboard.proto)

if(ZUL_BUILD_TESTS)
  zul_add_test(zul_clipboard_tests
    SOURCES ${ZUL_CLIPBOARD_DIR}/tests/protocol_test.cc ${ZUL_CLIPBOARD_DIR}/tests/dispatch_test.cc
            ${ZUL_CLIPBOARD_DIR}/tests/channel_object_test.cc
            ${ZUL_CLIPBOARD_DIR}/tests/channel_test.cc
            ${ZUL_CLIPBOARD_DIR}/tests/monitor_test.cc
            ${ZUL_CLIPBOARD_DIR}/tests/clipboard_stand_in_monitor.cc
            ${ZUL_CLIPBOARD_DIR}/tests/component_test.cc
            ${ZUL_CLIPBOARD_DIR}/tests/wiring_test.cc
            ${ZUL_CLIPBOARD_DIR}/fuzz/server_message_fuzzer.cc
    LIBS zul_features zul_test_server zul_test_headers zul_test_oracle LABELS clipboard TIMEOUT 60)
  target_include_directories(zul_clipboard_tests PRIVATE ${ZUL_CLIPBOARD_DIR}/fuzz)
  # The pasteboard monitor on GDK's clipboard under a private Xvfb (Debian
  # xvfb), with xclip as the other application and tiffinfo
  # (libtiff-tools) reading pasted TIFF; without them the tests skip.
  zul_add_test(zul_clipboard_gdk_tests
    SOURCES ${ZUL_CLIPBOARD_DIR}/tests/gdk_monitor_test.cc
    LIBS zul_features zul_test_server zul_test_support PkgConfig::ZUL_CLIPBOARD_GDK LABELS clipboard TIMEOUT 120)
  target_include_directories(zul_clipboard_gdk_tests PRIVATE ${ZUL_CLIPBOARD_DIR}/src)
  # protoc (Debian: protobuf-compiler) is the independent oracle of the wire form.
  find_program(ZUL_PROTOC protoc)
  target_compile_definitions(zul_clipboard_tests PRIVATE
    ZUL_PROTOC="${ZUL_PROTOC}"
    ZUL_CLIPBOARD_PROTO_DIR="${ZUL_CLIPBOARD_DIR}/src/protocol"
    ZUL_CLIPBOARD_FUZZ_CORPUS="${ZUL_CLIPBOARD_DIR}/fuzz/corpus/server_message")
endif()

# libFuzzer target: decoding plus dispatch of server messages against a
# stand-in channel (-DZUL_BUILD_FUZZERS=ON with clang); its seeds replay in
# the sanitizer stage.
zul_add_fuzzer(zul_clipboard_server_message_fuzzer
  SOURCES ${ZUL_CLIPBOARD_DIR}/fuzz/server_message_fuzzer.cc
  LIBS zul_features_protocol zul_test_headers
  CORPUS ${ZUL_CLIPBOARD_DIR}/fuzz/corpus/server_message)

# libFuzzer target: the copy and paste limits over any payload, with the PNG
# and EMF readers under them; its seeds replay in the sanitizer stage.
zul_add_fuzzer(zul_clipboard_image_limits_fuzzer
  SOURCES ${ZUL_CLIPBOARD_DIR}/fuzz/image_limits_fuzzer.cc
  LIBS zul_features_protocol
  CORPUS ${ZUL_CLIPBOARD_DIR}/fuzz/corpus/image_limits)
