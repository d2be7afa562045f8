# The network layer calls libidn2 for the UTS #46 processing of
# internationalised domain names.
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
target_link_libraries(zul_net PUBLIC PkgConfig::IDN2)
# c-ares is the stub resolver that queries the configured name servers itself.
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
target_link_libraries(zul_net PRIVATE PkgConfig::CARES)

# libFuzzer target for the names parsers (-DZUL_BUILD_FUZZERS=ON with clang).
# It links the network layer alone: its replay runs in the sanitizer stage,
# which would otherwise build the whole transport instrumented for it.
zul_add_fuzzer(wuk_net_names_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/net_names_fuzzer.cc
  LIBS zul_net zul_core
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/net_names_corpus)
