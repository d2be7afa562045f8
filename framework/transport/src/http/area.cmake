# HTTP/1.1 parsing: llhttp, compiled from the C sources Debian ships in
# node-llhttp; the server machinery around it is ours.
set(ZUL_LLHTTP_DIR /usr/share/llhttp)
set(ZUL_LLHTTP_INCLUDE /usr/share/include/llhttp)
if(NOT EXISTS ${ZUL_LLHTTP_DIR}/llhttp.c)
  message(FATAL_ERROR "llhttp sources not found (install node-llhttp)")
endif()
add_library(zul_llhttp STATIC ${ZUL_LLHTTP_DIR}/llhttp.c ${ZUL_LLHTTP_DIR}/api.c ${ZUL_LLHTTP_DIR}/http.c)
target_include_directories(zul_llhttp PUBLIC ${ZUL_LLHTTP_INCLUDE})
set_target_properties(zul_llhttp PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
target_link_libraries(zul_stream_transports PRIVATE zul_llhttp)

# libFuzzer target for the request reader (-DZUL_BUILD_FUZZERS=ON with clang;
# its seeds are replayed in the sanitizer build). The readers' fuzz targets
# link the stream transports, which the sanitizer stage builds anyway (the
# test support's loopback pair), rather than compiling the readers again.
zul_add_fuzzer(zul_http_request_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/http_request_fuzzer.cc
  LIBS zul_stream_transports zul_llhttp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/http_request_corpus)
# The same reader fed each input whole, a byte at a time and cut at random
# points: the three runs must read the same requests and end the same way.
zul_add_fuzzer(zul_http_request_split_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/http_request_split_fuzzer.cc
  LIBS zul_stream_transports zul_llhttp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/http_request_split_corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/http_request_corpus)
# libFuzzer target for the connection logic around the reader ("100
# Continue", unread bodies, the close, the upgrade's hand-over), generic over
# the stream and driven on a scripted client: the reader, the body types
# and the runtime, no TLS.
zul_add_fuzzer(zul_http_connection_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/http_connection_fuzzer.cc
  LIBS zul_stream_transports zul_llhttp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/http_connection_corpus)
