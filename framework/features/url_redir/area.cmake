# The URL-redirection channel: the frame assembly, target rules and replies
# in src/protocol (part of zul_features_protocol: they read the server's
# bytes), the channel with its opener in src.
set(ZUL_URL_REDIR_DIR ${CMAKE_CURRENT_SOURCE_DIR}/url_redir)
zul_feature_library(url_redir SOURCES src)

if(ZUL_BUILD_TESTS)
  # The rules alone (peer input: links zul_features_protocol only).
  zul_add_test(zul_url_redir_rules_tests
    SOURCES ${ZUL_URL_REDIR_DIR}/tests/url_redir_rules_test.cc ${ZUL_URL_REDIR_DIR}/fuzz/url_redir_payload_fuzzer.cc
    LIBS zul_features_protocol zul_test_support zul_test_headers LABELS url-redir peer-input)
  # The channel against the test server's URL-redirection half.
  zul_add_test(zul_url_redir_tests
    SOURCES ${ZUL_URL_REDIR_DIR}/tests/url_redir_channel_test.cc
    LIBS zul_features zul_test_server zul_test_support zul_test_headers LABELS url-redir TIMEOUT 60)
  foreach(t zul_url_redir_rules_tests zul_url_redir_tests)
    target_include_directories(${t} PRIVATE ${ZUL_URL_REDIR_DIR}/src ${ZUL_URL_REDIR_DIR}/fuzz)
  endforeach()
  target_compile_definitions(zul_url_redir_rules_tests PRIVATE
    ZUL_URL_REDIR_FUZZ_CORPUS="${ZUL_URL_REDIR_DIR}/fuzz/corpus/url_payloads")
endif()

# libFuzzer target: payload splits through frame assembly, the request
# reading, the target rules and the log form, under a memory budget.
zul_add_fuzzer(zul_url_redir_payload_fuzzer
  SOURCES ${ZUL_URL_REDIR_DIR}/fuzz/url_redir_payload_fuzzer.cc
  LIBS zul_features_protocol zul_test_headers
  CORPUS ${ZUL_URL_REDIR_DIR}/fuzz/corpus/url_payloads)
if(TARGET zul_url_redir_payload_fuzzer)
  target_include_directories(zul_url_redir_payload_fuzzer PRIVATE ${ZUL_URL_REDIR_DIR}/src)
endif()
