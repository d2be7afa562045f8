# zul_channel_kit(<name> [DIR <folder>] [PROTOCOL_TARGET <target>]
#                 [TARGET <target>] [LABELS <label>...] [TIMEOUT <seconds>]
#                 [TEST_LIBS <lib>...] [PROTOCOL_TEST_LIBS <lib>...]
#                 [IMPORT_DIRS <folder>...] [PROTO_OUT <folder>]
#                 [PARTS <folder>...] [FUZZ_LIBS <lib>...]
#                 [FUZZ_DRIVES_CHANNEL] [CHANNEL_FUZZERS <kind>...]
#                 [SEEDS_IN_TESTS] [PEER_INPUT_TESTS <folder>...] [OWN_TESTS]
#                 [NO_PROTOCOL])
#
# One call registers a channel whose folder has the channel kit's shape:
#
#   protocol/   its .proto files (protoc-c, generated into generated/<name>/)
#               and its decoders and encoders: PROTOCOL_TARGET, which the
#               fuzz targets and peer-input tests link alone
#   channel/    the channel object: TARGET
#   component/  the component over it: TARGET (and its parts: the devices,
#               managers or platform code a bigger channel has, every other
#               folder of the channel's, or those PARTS names)
#   tests/      *_protocol_test.cc and tests/protocol/: the program
#               zul_<name>_protocol_tests over PROTOCOL_TARGET and
#               PROTOCOL_TEST_LIBS (label "peer-input"); the other *.cc:
#               zul_<name>_tests over TARGET and TEST_LIBS; the *.cc of any
#               other folder tests/<sub>/: the program zul_<name>_<sub>_tests,
#               over TARGET and TEST_LIBS, or over PROTOCOL_TARGET and
#               PROTOCOL_TEST_LIBS as peer input: a folder whose sources
#               include the channel's protocol/ and none of its object
#               folders (channel/, component/, the parts), the fuzz seeds'
#               folder tests/fuzz_seeds/ (seeds are what a peer sends, what
#               object they drive), and those PEER_INPUT_TESTS names.
#               Every program links the shared test tools (zul_test_support,
#               zul_test_headers), and by what its sources and the headers
#               of its folders include the test server (a header of
#               testing/server/include/zul/testing/, not for peer input) and
#               gmock (<gmock/...>): TEST_LIBS and PROTOCOL_TEST_LIBS list
#               only what else they need. CTest labels <name> and LABELS. C
#               sources below tests/ are left to the caller (C programs of
#               the public headers).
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
# the features). PARTS: the object folders besides channel/ and component/;
# for a target the kit makes (no TARGET given) every other folder of the
# channel's but protocol/, tests/, fuzz/, include/, src/ and generated/ is
# one, and PARTS given alone names none. SEEDS_IN_TESTS: the fuzz sources are compiled into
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
# (a channel with several test programs adds it itself). NO_PROTOCOL: a
# channel whose payloads are opaque to it (it decodes nothing of the
# server's) has no protocol/ folder, whose globs find nothing. What a program
# needs beyond this (a library of its own, a fuzz source whose seeds it
# replays) the caller adds to the target after the call. The layers table
# owns a channel folder by pattern (framework/features/*/protocol, ...), so
# a new channel adds no row.
function(zul_channel_kit name)
  cmake_parse_arguments(ARG "FUZZ_DRIVES_CHANNEL;SEEDS_IN_TESTS;OWN_TESTS;NO_PROTOCOL" "DIR;PROTOCOL_TARGET;TARGET;TIMEOUT;PROTO_OUT"
    "TEST_LIBS;PROTOCOL_TEST_LIBS;LABELS;IMPORT_DIRS;FUZZ_LIBS;PARTS;CHANNEL_FUZZERS;PEER_INPUT_TESTS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  endif()
  if(NOT ARG_PROTOCOL_TARGET)
    set(ARG_PROTOCOL_TARGET zul_features_protocol)
  endif()
  set(own_target OFF)
  if(ARG_TARGET)
    set(own_target ON)
  else()
    set(ARG_TARGET zul_feature_${name})
    if(COMMAND zul_feature_library)
      zul_feature_library(${name})
    endif()
  endif()
  if(NOT ARG_PROTO_OUT)
    set(ARG_PROTO_OUT ${name})
  endif()
  if(NOT ARG_NO_PROTOCOL AND NOT IS_DIRECTORY ${ARG_DIR}/protocol)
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

  # channel/, component/ and the parts: the objects over the channel layer.
  if(NOT own_target AND NOT ARG_PARTS AND NOT "PARTS" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${ARG_DIR} CONFIGURE_DEPENDS ${ARG_DIR}/*)
    foreach(child ${children})
      if(IS_DIRECTORY ${ARG_DIR}/${child} AND NOT child MATCHES
          "^(protocol|channel|component|tests|fuzz|include|src|generated)$")
        list(APPEND ARG_PARTS ${child})
      endif()
    endforeach()
  endif()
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
  file(GLOB root_headers CONFIGURE_DEPENDS ${ARG_DIR}/tests/*.h ${ARG_DIR}/tests/*.hpp)
  set(object_include_regex "^[ \t]*#[ \t]*include[ \t]*\"(channel|component")
  foreach(part ${ARG_PARTS})
    string(APPEND object_include_regex "|${part}")
  endforeach()
  string(APPEND object_include_regex ")/")
  set(programs)
  if(protocol_test_sources)
    zul_channel_kit_test_libs(libs PEER_INPUT ${protocol_test_sources} ${root_headers})
    zul_add_test(zul_${name}_protocol_tests SOURCES ${protocol_test_sources} ${fuzz_drivers}
      LIBS ${ARG_PROTOCOL_TARGET} ${libs} ${ARG_PROTOCOL_TEST_LIBS} LABELS ${name} ${ARG_LABELS} peer-input ${timeout})
    list(APPEND programs zul_${name}_protocol_tests)
  endif()
  if(test_sources)
    zul_channel_kit_test_libs(libs ${test_sources} ${root_headers})
    if(ARG_SEEDS_IN_TESTS)
      list(APPEND test_sources ${fuzzers})
    endif()
    zul_add_test(zul_${name}_tests SOURCES ${test_sources} LIBS ${test_lib} ${libs} ${ARG_TEST_LIBS}
      LABELS ${name} ${ARG_LABELS} ${timeout})
    list(APPEND programs zul_${name}_tests)
  endif()
  foreach(sub ${sub_programs})
    file(GLOB sub_headers CONFIGURE_DEPENDS ${ARG_DIR}/tests/${sub}/*.h ${ARG_DIR}/tests/${sub}/*.hpp)
    # Peer input: named so, the fuzz seeds, or sources that read the
    # protocol and no object of the channel.
    set(peer_input OFF)
    if(sub IN_LIST ARG_PEER_INPUT_TESTS OR sub STREQUAL "fuzz_seeds")
      set(peer_input ON)
    else()
      set(reads_protocol OFF)
      set(reads_objects OFF)
      foreach(file ${sub_${sub}_sources} ${sub_headers})
        file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
        foreach(line ${includes})
          if(line MATCHES "${object_include_regex}")
            set(reads_objects ON)
          elseif(line MATCHES "\"protocol/")
            set(reads_protocol ON)
          endif()
        endforeach()
      endforeach()
      if(reads_protocol AND NOT reads_objects)
        set(peer_input ON)
      endif()
    endif()
    if(peer_input)
      zul_channel_kit_test_libs(libs PEER_INPUT ${sub_${sub}_sources} ${sub_headers} ${root_headers})
      zul_add_test(zul_${name}_${sub}_tests SOURCES ${sub_${sub}_sources}
        LIBS ${ARG_PROTOCOL_TARGET} ${libs} ${ARG_PROTOCOL_TEST_LIBS} LABELS ${name} ${ARG_LABELS} peer-input ${timeout})
    else()
      zul_channel_kit_test_libs(libs ${sub_${sub}_sources} ${sub_headers} ${root_headers})
      zul_add_test(zul_${name}_${sub}_tests SOURCES ${sub_${sub}_sources} LIBS ${test_lib} ${libs} ${ARG_TEST_LIBS}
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

# zul_channel_kit_test_libs(<var> [PEER_INPUT] <file>...): the test
# libraries a test program of the kit links by what its files include: the
# shared test tools always, the test server for one of its headers (never
# for peer input, whose programs stay on the protocol target), gmock for
# <gmock/...>.
function(zul_channel_kit_test_libs var)
  cmake_parse_arguments(ARG "PEER_INPUT" "" "" ${ARGN})
  set(libs zul_test_support zul_test_headers)
  foreach(file ${ARG_UNPARSED_ARGUMENTS})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](zul/testing|gmock)/")
    foreach(line ${includes})
      if(line MATCHES "[<\"]gmock/")
        list(APPEND libs GTest::gmock)
      elseif(NOT ARG_PEER_INPUT AND line MATCHES "[<\"]zul/testing/([A-Za-z0-9_]+\\.hpp)"
          AND EXISTS ${PROJECT_SOURCE_DIR}/testing/server/include/zul/testing/${CMAKE_MATCH_1})
        list(APPEND libs zul_test_server)
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES libs)
  set(${var} ${libs} PARENT_SCOPE)
endfunction()
