# The fuzz targets link the TLS layer: the sanitizer stage builds it anyway
# (the stream tests and the test support's loopback pair run over it).
# libFuzzer target for the reading of a certificate a peer presents
# (-DZUL_BUILD_FUZZERS=ON with clang; its seeds are replayed in the sanitizer
# build): the subject alternative name readers against each other, and the
# certificate value from DER.
zul_add_fuzzer(zul_certificate_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/certificate_fuzzer.cc
  LIBS zul_tls
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/certificate_corpus)
# libFuzzer target for the PEM readers (certificates, revocation lists,
# private keys from a user's files) and the revocation list's DER reader.
zul_add_fuzzer(zul_pem_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/pem_fuzzer.cc
  LIBS zul_tls
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/pem_corpus)
