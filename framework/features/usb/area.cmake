# USB redirection, client side: the "usb" channel's schema and codec, the
# USB daemon's socket formats and spec helpers, the allow-list's text forms
# (these land in zul_features_protocol: they read peer input), the daemon's
# socket clients, the channel and the device list item (zul_features).
set(ZUL_USB_DIR ${CMAKE_CURRENT_SOURCE_DIR}/usb)
zul_glob_sources(ZUL_USB_SOURCES ${ZUL_USB_DIR}/src)
set(ZUL_USB_PROTOCOL_SOURCES ${ZUL_USB_SOURCES})
list(FILTER ZUL_USB_PROTOCOL_SOURCES INCLUDE REGEX "${ZUL_FEATURES_PROTOCOL_REGEX}")
list(FILTER ZUL_USB_SOURCES EXCLUDE REGEX "${ZUL_FEATURES_PROTOCOL_REGEX}")
target_sources(zul_features PRIVATE ${ZUL_USB_SOURCES})
target_sources(zul_features_protocol PRIVATE ${ZUL_USB_PROTOCOL_SOURCES})
target_include_directories(zul_features_protocol PUBLIC ${ZUL_USB_DIR}/src)
target_include_directories(zul_features PRIVATE ${ZUL_USB_DIR}/src)
zul_protobuf_c(zul_features_protocol PROTO_DIR ${ZUL_USB_DIR}/src/protocol OUT protocol PROTOS usb.proto)
# The daemon's socket directory, the one the daemon and the devices tool use.
set_property(SOURCE ${ZUL_USB_DIR}/src/daemon/usb_daemon_client.cc APPEND PROPERTY COMPILE_DEFINITIONS
  ZUL_USB_DAEMON_SOCKET_DIR="/run/${ZUL_USB_SERVICE_LABEL}")

if(ZUL_BUILD_TESTS)
  # The parsers of daemon and server bytes and the fuzz seeds: "peer-input",
  # linking zul_features_protocol alone.
  zul_add_test(zul_usb_protocol_tests
    SOURCES ${ZUL_USB_DIR}/tests/usb_protocol_test.cc ${ZUL_USB_DIR}/tests/usb_daemon_wire_test.cc
            ${ZUL_USB_DIR}/tests/usb_allowlist_test.cc ${ZUL_USB_DIR}/fuzz/usb_fuzz_drivers.cc
            ${ZUL_USB_DIR}/tests/usb_fuzz_seeds_test.cc ${ZUL_USB_DIR}/tests/usb_client_urb_test.cc
    LIBS zul_features_protocol zul_test_support LABELS "usb;peer-input")
  find_program(ZUL_USB_PROTOC protoc)
  target_compile_definitions(zul_usb_protocol_tests PRIVATE
    ZUL_USB_PROTOC="${ZUL_USB_PROTOC}" ZUL_USB_PROTO_DIR="${ZUL_USB_DIR}/src/protocol"
    ZUL_USB_FUZZ_CORPUS="${ZUL_USB_DIR}/fuzz/corpus" ZUL_USB_FUZZ_EMBEDDED)
  # The socket clients against a daemon scripted with socat, the channel
  # against the test server's usb half, the device item.
  zul_add_test(zul_usb_tests
    SOURCES ${ZUL_USB_DIR}/tests/usb_daemon_client_test.cc ${ZUL_USB_DIR}/tests/usb_channel_test.cc
            ${ZUL_USB_DIR}/tests/usb_device_test.cc ${ZUL_USB_DIR}/tests/usb_manager_test.cc
            ${ZUL_USB_DIR}/tests/usb_client_e2e_test.cc
    LIBS zul_features zul_test_server zul_test_support zul_test_headers LABELS usb TIMEOUT 120)
  # The daemon's simulator (testing/usb), a real control-socket peer.
  # The far side's USB stack of the end-to-end test: the engine's client
  # translator.
  target_link_libraries(zul_usb_tests PRIVATE ivousbd_client)
  target_compile_definitions(zul_usb_tests PRIVATE ZUL_USB_SIM="${PROJECT_BINARY_DIR}/testing/usb/ivousbd-sim")
  foreach(t zul_usb_protocol_tests zul_usb_tests)
    target_include_directories(${t} PRIVATE ${ZUL_USB_DIR}/src ${ZUL_USB_DIR}/fuzz)
  endforeach()
endif()

# libFuzzer targets (seeds replay in the sanitizer stage): the daemon's
# notification and data-frame readers fed in pieces, and the channel's
# server bodies decoded and turned into values, and the server's control
# answers through the URB analysis.
foreach(kind notification data_frame server_message control_answer)
  zul_add_fuzzer(zul_usb_${kind}_fuzzer
    SOURCES ${ZUL_USB_DIR}/fuzz/usb_${kind}_fuzzer.cc ${ZUL_USB_DIR}/fuzz/usb_fuzz_drivers.cc
    LIBS zul_features_protocol zul_test_headers
    CORPUS ${ZUL_USB_DIR}/fuzz/corpus/${kind})
  if(TARGET zul_usb_${kind}_fuzzer)
    target_include_directories(zul_usb_${kind}_fuzzer PRIVATE ${ZUL_USB_DIR}/src ${ZUL_USB_DIR}/fuzz)
  endif()
endforeach()

# libFuzzer target: server messages decoded and handed to a channel object's
# dispatch in order (allow-list stored, data packets emitted only with a
# payload).
zul_add_fuzzer(zul_usb_channel_dispatch_fuzzer
  SOURCES ${ZUL_USB_DIR}/fuzz/usb_channel_dispatch_fuzzer.cc
  LIBS zul_test_headers
  CORPUS ${ZUL_USB_DIR}/fuzz/corpus/channel_dispatch)
zul_features_compile_into(zul_usb_channel_dispatch_fuzzer ${ZUL_USB_DIR}/src/channel/usb_channel.cc)
if(TARGET zul_usb_channel_dispatch_fuzzer)
  target_include_directories(zul_usb_channel_dispatch_fuzzer PRIVATE ${ZUL_USB_DIR}/src)
endif()
