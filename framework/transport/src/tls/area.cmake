# The TLS layer's readers of certificates, revocation lists and keys, for
# its fuzz targets: compiled on their own rather than linking the whole
# layer, which the sanitizer stage would otherwise build instrumented for
# these targets alone. Only fuzz and sanitizer builds have them.
if(ZUL_BUILD_FUZZERS OR (ZUL_BUILD_TESTS AND ZUL_SANITIZE))
  add_library(zul_tls_readers STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/src/tls/certificate.cc ${CMAKE_CURRENT_SOURCE_DIR}/src/tls/x509.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/src/tls/text.cc ${CMAKE_CURRENT_SOURCE_DIR}/src/tls/digest.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/src/tls/error.cc ${CMAKE_CURRENT_SOURCE_DIR}/src/tls/private_key.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/src/tls/crl.cc)
  target_include_directories(zul_tls_readers PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(zul_tls_readers PUBLIC zul_net PkgConfig::GNUTLS PRIVATE quzlc)
endif()

# libFuzzer target for the reading of a certificate a peer presents
# (-DZUL_BUILD_FUZZERS=ON with clang; its seeds are replayed in the sanitizer
# build): the subject alternative name readers against each other, and the
# certificate value from DER.
zul_add_fuzzer(zul_certificate_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/certificate_fuzzer.cc
  LIBS zul_tls_readers
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/certificate_corpus)
# libFuzzer target for the PEM readers (certificates, revocation lists,
# private keys from a user's files) and the revocation list's DER reader.
zul_add_fuzzer(zul_pem_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/pem_fuzzer.cc
  LIBS zul_tls_readers
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/pem_corpus)
