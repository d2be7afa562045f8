# What the unity build (ZUL_UNITY_BUILD) leaves alone: targets whose sources
# are not written to share a translation unit, and single files whose
# file-local names (anonymous namespaces, statics) or system headers clash
# with another file's of the same target. A file listed here compiles on its
# own; renaming the clashing name takes it off the list. The test
# zul_unity_names (scripts/check-unity-names) finds such names before they
# meet in one batch.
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

# llhttp: Debian's C sources, compiled as they come.
zul_unity_off(zul_llhttp)

# <linux/tcp.h> (for the newer TCP_INFO fields) cannot share a unit with
# <netinet/tcp.h>.
zul_unity_alone(zul_net src/net/tcp.cc)
# Xlib's macros (None, Status, Bool, ...) clash with names of the files
# they would share a unit with.
zul_unity_alone(zul_input src/platform/x11_relative_pointer.cc src/platform/x11_keyboard.cc)
zul_unity_alone(zul_input_tests x11_relative_pointer_test.cc)
zul_unity_alone(zul_feature_clipboard clipboard/platform/clipboard_x11_selection.cc)
# libfido2's header brings OpenSSL's, whose BIO_ and EVP_ macros redefine
# the crypto library's prefixed names in any file of the batch that uses it.
zul_unity_alone(zul_feature_webauthn webauthn/component/webauthn_component.cc webauthn/fido/webauthn_fido2.cc
  webauthn/device/webauthn_keys.cc)
# Test files whose names the check does not see clash (a using-directive at
# file scope).
zul_unity_alone(quzlc_curve25519_tests group_test.cc)
zul_unity_alone(jov_quic_tests containers_test.cc)
# The crypto library is batched but for its kernels.
zul_unity_alone_kernels(quzlc)

# GCC's -Wsubobject-linkage is quiet for file-local types (anonymous
# namespaces) used in a class with linkage when they are defined in the main
# source file, which is compiled into one object only, and warns when they
# come from an included file, which could be compiled into several. A unity
# batch includes each source exactly once, into one object, so every batched
# source counts as included: its coroutine frames and private classes that
# hold a file-local type draw the warning, a false positive that the same
# source compiled alone does not get (checked on src/local/acceptor.cc and
# src/proxy/socks5.cc). The batch files turn this one warning off; sources
# compiled on their own keep it.
set(zul_unity_quiet_subobject_linkage [[
#if defined(__cplusplus) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif]])
function(zul_unity_batches_quiet_subobject_linkage dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UTILITY")
      set_property(TARGET ${target} PROPERTY UNITY_BUILD_CODE_BEFORE_INCLUDE "${zul_unity_quiet_subobject_linkage}")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    zul_unity_batches_quiet_subobject_linkage(${sub})
  endforeach()
endfunction()
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  zul_unity_batches_quiet_subobject_linkage(${PROJECT_SOURCE_DIR})
endif()

# Which files share a batch changes as files are added: the check reports
# every file-local name that two batched sources of one target define in the
# same namespace, or one at file scope and one in a namespace that a
# using-directive brings in, whatever their batches today
# (framework/core/README.md, "Unity builds").
if(ZUL_BUILD_TESTS AND CMAKE_UNITY_BUILD)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME zul_unity_names COMMAND ${Python3_EXECUTABLE}
    ${PROJECT_SOURCE_DIR}/scripts/check-unity-names ${PROJECT_BINARY_DIR})
  add_test(NAME zul_unity_names_self_test COMMAND ${Python3_EXECUTABLE}
    ${PROJECT_SOURCE_DIR}/scripts/check-unity-names --self-test)
  set_tests_properties(zul_unity_names zul_unity_names_self_test PROPERTIES LABELS unity TIMEOUT 60)
endif()
