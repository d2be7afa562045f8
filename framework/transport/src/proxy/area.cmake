# Proxies: libproxy names the system's proxy (Debian's libproxy runs no PAC
# scripts unless a PAC plugin package is installed; we install none).
pkg_check_modules(LIBPROXY REQUIRED IMPORTED_TARGET libproxy-1.0)
target_link_libraries(zul_stream_transports PRIVATE PkgConfig::LIBPROXY)

# libFuzzer targets for what a proxy answers (-DZUL_BUILD_FUZZERS=ON with
# clang; their seeds are replayed in the sanitizer build), over the stream
# transports that hold the parsers (built in the sanitizer stage anyway).
foreach(fuzzer proxy_http_reply socks5_reply)
  zul_add_fuzzer(zul_${fuzzer}_fuzzer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${fuzzer}_fuzzer.cc
    LIBS zul_stream_transports
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${fuzzer}_corpus)
endforeach()
# libFuzzer target for the kept connection of an NTLM attempt: the answer
# heads and the 407 body skipped between them (the conversation's steps,
# generic over the stream, on a scripted proxy).
zul_add_fuzzer(zul_proxy_407_body_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/proxy_407_body_fuzzer.cc
  LIBS zul_stream_transports
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/proxy_407_body_corpus)
