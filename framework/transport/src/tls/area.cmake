# libFuzzer target for the reading of a certificate a peer presents
# (-DZUL_BUILD_FUZZERS=ON with clang; its seeds are replayed in the sanitizer
# build): the subject alternative name readers against each other, and the
# certificate value from DER. It compiles the few TLS sources that read a
# certificate itself rather than linking the whole layer, which the sanitizer
# stage would otherwise build instrumented for it alone.
zul_add_fuzzer(zul_certificate_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/certificate_fuzzer.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/src/tls/certificate.cc ${CMAKE_CURRENT_SOURCE_DIR}/src/tls/x509.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/src/tls/text.cc ${CMAKE_CURRENT_SOURCE_DIR}/src/tls/digest.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/src/tls/error.cc ${CMAKE_CURRENT_SOURCE_DIR}/src/tls/private_key.cc
  LIBS zul_net quzlc PkgConfig::GNUTLS
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/certificate_corpus)
if(TARGET zul_certificate_fuzzer)
  target_include_directories(zul_certificate_fuzzer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  # The layer's sources share a batch, as they do in zul_tls.
  set_property(TARGET zul_certificate_fuzzer PROPERTY UNITY_BUILD ${CMAKE_UNITY_BUILD})
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/fuzz/certificate_fuzzer.cc
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()
# libFuzzer target for the PEM readers (certificates, revocation lists,
# private keys from a user's files) and the revocation list's DER reader.
zul_add_fuzzer(zul_pem_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/pem_fuzzer.cc
  LIBS zul_tls
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/pem_corpus)
