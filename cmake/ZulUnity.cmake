# What the unity build (ZUL_UNITY_BUILD) leaves alone: targets whose sources
# are not written to share a translation unit, and single files whose
# file-local names (anonymous namespaces, statics) or system headers clash
# with another file's of the same target. A file listed here compiles on its
# own; renaming the clashing name takes it off the list.
include_guard(GLOBAL)

# zul_unity_off(<target>...): the target compiles every file on its own.
function(zul_unity_off)
  foreach(target ${ARGN})
    if(TARGET ${target})
      set_property(TARGET ${target} PROPERTY UNITY_BUILD OFF)
    endif()
  endforeach()
endfunction()

# zul_unity_alone(<target> <file>...): files (relative to the target's
# source folder) that compile on their own.
function(zul_unity_alone target)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(file ${ARGN})
    set_source_files_properties(${dir}/${file} TARGET_DIRECTORY ${target}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# The crypto library: C-style sources with many file-local helpers of the
# same names. llhttp: Debian's C sources, compiled as they come. The channel
# base: one GObject property enumeration (PROP_0 ... N_PROPS) per file.
# The session core and the display: a log target constant in every file.
# Test programs whose files share helper names.
zul_unity_off(quzlc zul_llhttp zul_channel zul_session zul_display
  zul_channel_tests wuk_websocket_tests zul_transport_tls_tests wuk_net_tests
  zul_session_tests)

# <linux/tcp.h> (for the newer TCP_INFO fields) cannot share a unit with
# <netinet/tcp.h>.
zul_unity_alone(zul_net src/net/tcp.cc)
zul_unity_alone(zul_transport src/websocket/handshake.cc)
zul_unity_alone(zul_core
  src/metrics/resource_monitor/monitor.cc src/metrics/rotate.cc src/metrics/setup.cc)
zul_unity_alone(zul_datagram_tests decoder_test.cc reader_test.cc send_test.cc simulation_test.cc)
zul_unity_alone(quzlc_aead_tests ccm_test.cc chacha_poly_cipher_test.cc chacha_poly_test.cc gcm_siv_test.cc)
zul_unity_alone(quzlc_curve25519_tests ladder_kernel_test.cc word_kernels_test.cc group_test.cc)
zul_unity_alone(quzlc_mldsa_tests kernels_test.cc)
zul_unity_alone(jov_quic_tests containers_test.cc)
zul_unity_alone(zul_transport_wire_tests socketpair_stream_test.cc)
zul_unity_alone(zul_core_tests metrics/setup_test.cc)
zul_unity_alone(pxq_tests known_answers_test.cpp)
zul_unity_alone(wuk_http_tests simple_acceptor_test.cc)
zul_unity_alone(bench_crypto_pq mlkem_bench.cc)
