# zul_channel_kit(<name> [DIR <folder>] [PROTOCOL_TARGET <target>]
#                 [TARGET <target>] [LABELS <label>...] [TIMEOUT <seconds>]
#                 [TEST_LIBS <lib>...] [PROTOCOL_TEST_LIBS <lib>...]
#                 [IMPORT_DIRS <folder>...] [PROTO_OUT <folder>]
#                 [PARTS <folder>...] [FUZZ_LIBS <lib>...]
#                 [FUZZ_DRIVES_CHANNEL] [CHANNEL_FUZZERS <kind>...]
#                 [SEEDS_IN_TESTS] [PEER_INPUT_TESTS <folder>...] [OWN_TESTS])
#
# One call registers a channel whose folder has the channel kit's shape:
#
#   protocol/   its .proto files (protoc-c, generated into generated/<name>/)
#               and its decoders and encoders: PROTOCOL_TARGET, which the
#               fuzz targets and peer-input tests link alone
#   channel/    the channel object: TARGET
#   component/  the component over it: TARGET (and every folder PARTS names:
#               the devices, managers or platform code a bigger channel has)
#   tests/      *_protocol_test.cc and tests/protocol/: the program
#               zul_<name>_protocol_tests over PROTOCOL_TARGET and
#               PROTOCOL_TEST_LIBS (label "peer-input"); the other *.cc:
#               zul_<name>_tests over TARGET and TEST_LIBS; the *.cc of any
#               other folder tests/<sub>/: the program zul_<name>_<sub>_tests,
#               over TARGET and TEST_LIBS, or over PROTOCOL_TARGET and
#               PROTOCOL_TEST_LIBS as peer input when PEER_INPUT_TESTS names
#               it. CTest labels <name> and LABELS. C sources below tests/
#               are left to the caller (C programs of the public headers).
#   fuzz/       <kind>_fuzzer.cc: the fuzz target zul_<name>_<kind>_fuzzer
#               over PROTOCOL_TARGET and FUZZ_LIBS, its seeds in
#               fuzz/corpus/<kind>/; a file already named after the channel
#               (<name>_<kind>_fuzzer.cc) keeps its name, zul_<name>_<kind>_fuzzer
#               (seeds in fuzz/corpus/<name>_<kind>/); the other *.cc there
#               are the targets' shared drivers, compiled into every fuzz
#               target and the protocol tests, which replay the seeds
#               through them
#
# Sources are globbed from these folders, so a file added to one of them is
# built with no CMake change; every folder's sources include from the
# channel folder ("protocol/x.h", "channel/x_private.h"). FUZZ_DRIVES_CHANNEL
# (or CHANNEL_FUZZERS for some kinds): the fuzz targets drive the channel
# object, whose channel/ sources they compile (zul_features_compile_into for
# the features). SEEDS_IN_TESTS: the fuzz sources are compiled into
# zul_<name>_tests too, which replays the seeds through them. The tests see
# ZUL_PROTOC, ZUL_CHANNEL_KIT_PROTO_DIR and ZUL_CHANNEL_KIT_CORPUS. DIR
# defaults to the folder <name> of the calling directory; PROTOCOL_TARGET
# and TARGET default to the features' (zul_features_protocol, and
# zul_feature_<name>, made by zul_feature_library where the features define
# it), and a target that does not exist yet is made here (a static library
# over the channel layer); a channel that is a library of
# its own layers (the display, the input, the main channel) names its own
# targets, made before the call, and the kit adds the folders' sources to
# them. PROTO_OUT: the folder below generated/ for the schema's code
# (default <name>), for a channel whose sources include it as
# "<folder>/x.pb-c.h". OWN_TESTS: tests/ is left to its own CMakeLists.txt
# (a channel with several test programs adds it itself). What a program
# needs beyond this (a library of its own, a fuzz source whose seeds it
# replays) the caller adds to the target after the call. The layers table
# owns a channel folder by pattern (framework/features/*/protocol, ...), so
# a new channel adds no row.
function(zul_channel_kit name)
  cmake_parse_arguments(ARG "FUZZ_DRIVES_CHANNEL;SEEDS_IN_TESTS;OWN_TESTS" "DIR;PROTOCOL_TARGET;TARGET;TIMEOUT;PROTO_OUT"
    "TEST_LIBS;PROTOCOL_TEST_LIBS;LABELS;IMPORT_DIRS;FUZZ_LIBS;PARTS;CHANNEL_FUZZERS;PEER_INPUT_TESTS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  endif()
  if(NOT ARG_PROTOCOL_TARGET)
    set(ARG_PROTOCOL_TARGET zul_features_protocol)
  endif()
  if(NOT ARG_TARGET)
    set(ARG_TARGET zul_feature_${name})
    if(COMMAND zul_feature_library)
      zul_feature_library(${name})
    endif()
  endif()
  if(NOT ARG_PROTO_OUT)
    set(ARG_PROTO_OUT ${name})
  endif()
  if(NOT IS_DIRECTORY ${ARG_DIR}/protocol)
    message(FATAL_ERROR "zul_channel_kit(${name}): no protocol/ folder in ${ARG_DIR}")
  endif()
  set(timeout)
  if(ARG_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  endif()

  # protocol/: the schema's generated code and the decoders.
  if(NOT TARGET ${ARG_PROTOCOL_TARGET})
    add_library(${ARG_PROTOCOL_TARGET} STATIC)
    target_link_libraries(${ARG_PROTOCOL_TARGET} PUBLIC zul_channel_utils zul_core zul_wire PkgConfig::PROTOBUF_C)
  endif()
  zul_glob_sources(protocol_sources ${ARG_DIR}/protocol)
  target_sources(${ARG_PROTOCOL_TARGET} PRIVATE ${protocol_sources})
  target_include_directories(${ARG_PROTOCOL_TARGET} PRIVATE ${ARG_DIR}
    PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/generated/${ARG_PROTO_OUT})
  file(GLOB protos RELATIVE ${ARG_DIR}/protocol CONFIGURE_DEPENDS ${ARG_DIR}/protocol/*.proto)
  if(protos)
    zul_protobuf_c(${ARG_PROTOCOL_TARGET} PROTO_DIR ${ARG_DIR}/protocol OUT ${ARG_PROTO_OUT} PROTOS ${protos}
      IMPORT_DIRS ${ARG_IMPORT_DIRS})
  endif()

  # channel/, component/ and the PARTS: the objects over the channel layer.
  set(object_folders ${ARG_DIR}/channel ${ARG_DIR}/component)
  foreach(part ${ARG_PARTS})
    if(NOT IS_DIRECTORY ${ARG_DIR}/${part})
      message(FATAL_ERROR "zul_channel_kit(${name}): no folder ${part} in ${ARG_DIR}")
    endif()
    list(APPEND object_folders ${ARG_DIR}/${part})
  endforeach()
  zul_glob_sources(object_sources ${object_folders})
  if(object_sources)
    if(NOT TARGET ${ARG_TARGET})
      add_library(${ARG_TARGET} STATIC)
      target_link_libraries(${ARG_TARGET} PUBLIC ${ARG_PROTOCOL_TARGET} zul_channel)
    endif()
    target_sources(${ARG_TARGET} PRIVATE ${object_sources})
    target_include_directories(${ARG_TARGET} PRIVATE ${ARG_DIR})
  endif()
  zul_glob_sources(channel_sources ${ARG_DIR}/channel)

  # fuzz/: one target per <kind>_fuzzer.cc, seeds in fuzz/corpus/<kind>;
  # the other sources are the drivers the targets share.
  file(GLOB fuzzers CONFIGURE_DEPENDS ${ARG_DIR}/fuzz/*_fuzzer.cc)
  file(GLOB fuzz_drivers CONFIGURE_DEPENDS ${ARG_DIR}/fuzz/*.cc)
  list(FILTER fuzz_drivers EXCLUDE REGEX "_fuzzer\\.cc$")
  foreach(fuzzer ${fuzzers})
    get_filename_component(stem ${fuzzer} NAME_WE)
    string(REGEX REPLACE "_fuzzer$" "" kind ${stem})
    if(kind MATCHES "^${name}_")
      set(fuzz_target zul_${kind}_fuzzer)
    else()
      set(fuzz_target zul_${name}_${kind}_fuzzer)
    endif()
    if(ARG_FUZZ_DRIVES_CHANNEL OR kind IN_LIST ARG_CHANNEL_FUZZERS)
      zul_add_fuzzer(${fuzz_target} SOURCES ${fuzzer} ${fuzz_drivers} LIBS ${ARG_FUZZ_LIBS} zul_test_headers
        CORPUS ${ARG_DIR}/fuzz/corpus/${kind})
      if(COMMAND zul_features_compile_into AND ARG_TARGET MATCHES "^zul_feature_")
        zul_features_compile_into(${fuzz_target} ${channel_sources})
      elseif(TARGET ${fuzz_target})
        target_link_libraries(${fuzz_target} PRIVATE ${ARG_TARGET})
      endif()
    else()
      zul_add_fuzzer(${fuzz_target} SOURCES ${fuzzer} ${fuzz_drivers} LIBS ${ARG_PROTOCOL_TARGET} ${ARG_FUZZ_LIBS}
        zul_test_headers
        CORPUS ${ARG_DIR}/fuzz/corpus/${kind})
    endif()
    if(TARGET ${fuzz_target})
      target_include_directories(${fuzz_target} PRIVATE ${ARG_DIR})
    endif()
  endforeach()

  # tests/: the protocol's program and the channel's, every test registered
  # with CTest.
  if(NOT ZUL_BUILD_TESTS OR ARG_OWN_TESTS)
    return()
  endif()
  find_program(ZUL_PROTOC protoc)  # protobuf-compiler: the tests' independent codec
  # The C++ sources of tests/ itself and of each folder below it (one
  # program a folder; a folder with C sources alone is the caller's).
  file(GLOB root_tests CONFIGURE_DEPENDS ${ARG_DIR}/tests/*.cc)
  set(protocol_test_sources ${root_tests})
  list(FILTER protocol_test_sources INCLUDE REGEX "_protocol_test\\.cc$")
  set(test_sources ${root_tests})
  list(FILTER test_sources EXCLUDE REGEX "_protocol_test\\.cc$")
  file(GLOB test_folders LIST_DIRECTORIES true RELATIVE ${ARG_DIR}/tests CONFIGURE_DEPENDS ${ARG_DIR}/tests/*)
  set(sub_programs)
  foreach(sub ${test_folders})
    if(NOT IS_DIRECTORY ${ARG_DIR}/tests/${sub})
      continue()
    endif()
    file(GLOB sub_sources CONFIGURE_DEPENDS ${ARG_DIR}/tests/${sub}/*.cc)
    if(NOT sub_sources)
      continue()
    endif()
    if(sub STREQUAL "protocol")
      list(APPEND protocol_test_sources ${sub_sources})
    else()
      set(sub_${sub}_sources ${sub_sources})
      list(APPEND sub_programs ${sub})
    endif()
  endforeach()
  set(test_lib ${ARG_PROTOCOL_TARGET})
  if(object_sources)
    set(test_lib ${ARG_TARGET})
  endif()
  set(programs)
  if(protocol_test_sources)
    zul_add_test(zul_${name}_protocol_tests SOURCES ${protocol_test_sources} ${fuzz_drivers}
      LIBS ${ARG_PROTOCOL_TARGET} ${ARG_PROTOCOL_TEST_LIBS} LABELS ${name} ${ARG_LABELS} peer-input ${timeout})
    list(APPEND programs zul_${name}_protocol_tests)
  endif()
  if(test_sources)
    if(ARG_SEEDS_IN_TESTS)
      list(APPEND test_sources ${fuzzers})
    endif()
    zul_add_test(zul_${name}_tests SOURCES ${test_sources} LIBS ${test_lib} ${ARG_TEST_LIBS}
      LABELS ${name} ${ARG_LABELS} ${timeout})
    list(APPEND programs zul_${name}_tests)
  endif()
  foreach(sub ${sub_programs})
    if(sub IN_LIST ARG_PEER_INPUT_TESTS)
      zul_add_test(zul_${name}_${sub}_tests SOURCES ${sub_${sub}_sources}
        LIBS ${ARG_PROTOCOL_TARGET} ${ARG_PROTOCOL_TEST_LIBS} LABELS ${name} ${ARG_LABELS} peer-input ${timeout})
    else()
      zul_add_test(zul_${name}_${sub}_tests SOURCES ${sub_${sub}_sources} LIBS ${test_lib} ${ARG_TEST_LIBS}
        LABELS ${name} ${ARG_LABELS} ${timeout})
    endif()
    list(APPEND programs zul_${name}_${sub}_tests)
  endforeach()
  foreach(program ${programs})
    if(TARGET ${program})
      target_include_directories(${program} PRIVATE ${ARG_DIR} ${ARG_DIR}/tests ${ARG_DIR}/fuzz)
      target_compile_definitions(${program} PRIVATE ZUL_PROTOC="${ZUL_PROTOC}"
        ZUL_CHANNEL_KIT_PROTO_DIR="${ARG_DIR}/protocol" ZUL_CHANNEL_KIT_CORPUS="${ARG_DIR}/fuzz/corpus")
    endif()
  endforeach()
endfunction()
