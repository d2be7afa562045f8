# What the unity build (ZUL_UNITY_BUILD) leaves alone: targets whose sources
# are not written to share a translation unit, and single files whose
# file-local names (anonymous namespaces, statics) or system headers clash
# with another file's of the same target. A file listed here compiles on its
# own; renaming the clashing name takes it off the list.
include_guard(GLOBAL)

# zul_unity_alone_kernels(<target>): the target's vector and assembly
# kernels compile on their own, each with its own instruction set and
# inlining choices: every source under a kernels/ or native/ folder, and every
# other source that includes an intrinsics header, holds inline assembly or
# sets a target attribute.
function(zul_unity_alone_kernels target)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(kernel_code "#[ \t]*include[ \t]*<[a-z0-9]*intrin\\.h>|__asm__|asm volatile|__attribute__\\(\\(target|gnu::target")
  foreach(src ${sources})
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${dir})
    if(NOT path MATCHES "\\.(c|cc|cpp)$" OR NOT EXISTS ${path})
      continue()
    endif()
    file(RELATIVE_PATH rel ${dir} ${path})
    set(alone OFF)
    if(rel MATCHES "(^|/)(kernels|native)/")
      set(alone ON)
    else()
      file(STRINGS ${path} hits REGEX "${kernel_code}" LIMIT_COUNT 1)
      if(hits)
        set(alone ON)
      endif()
    endif()
    if(alone)
      set_source_files_properties(${path} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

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

# llhttp: Debian's C sources, compiled as they come. The channel
# base: one GObject property enumeration (PROP_0 ... N_PROPS) per file.
# The session core and the display: a log target constant in every file.
# Test programs whose files share helper names.
zul_unity_off(zul_llhttp zul_channel zul_session zul_display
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
# The crypto library is batched but for its kernels.
zul_unity_alone_kernels(quzlc)
