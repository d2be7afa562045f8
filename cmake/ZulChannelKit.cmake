# zul_channel_kit(<name> [DIR <folder>] [PROTOCOL_TARGET <target>]
#                 [TARGET <target>] [TEST_LIBS <lib>...] [LABELS <label>...]
#                 [IMPORT_DIRS <folder>...])
#
# One call registers a channel whose folder has the channel kit's shape:
#
#   protocol/   its .proto files (protoc-c, generated into generated/<name>/)
#               and its decoders and encoders: PROTOCOL_TARGET, which the
#               fuzz targets and peer-input tests link alone
#   channel/    the channel object: TARGET
#   component/  the component over it: TARGET
#   tests/      *.cc: the GoogleTest program zul_<name>_tests (CTest labels
#               <name> and LABELS), linking TARGET and TEST_LIBS
#   fuzz/       <kind>_fuzzer.cc: the fuzz target zul_<name>_<kind>_fuzzer
#               over PROTOCOL_TARGET, its seeds in fuzz/corpus/<kind>/
#
# Sources are globbed from these folders, so a file added to one of them is
# built with no CMake change. DIR defaults to the folder <name> of the
# calling directory; PROTOCOL_TARGET and TARGET default to the features'
# (zul_features_protocol, zul_features), and a target that does not exist
# yet is made here (a static library over the channel layer). A channel's
# row in cmake/layers.txt is its folder's pattern (framework/features/*/
# protocol, ...), so a new channel adds no row.
function(zul_channel_kit name)
  cmake_parse_arguments(ARG "" "DIR;PROTOCOL_TARGET;TARGET" "TEST_LIBS;LABELS;IMPORT_DIRS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  endif()
  if(NOT ARG_PROTOCOL_TARGET)
    set(ARG_PROTOCOL_TARGET zul_features_protocol)
  endif()
  if(NOT ARG_TARGET)
    set(ARG_TARGET zul_features)
  endif()
  if(NOT IS_DIRECTORY ${ARG_DIR}/protocol)
    message(FATAL_ERROR "zul_channel_kit(${name}): no protocol/ folder in ${ARG_DIR}")
  endif()

  # protocol/: the schema's generated code and the decoders.
  if(NOT TARGET ${ARG_PROTOCOL_TARGET})
    add_library(${ARG_PROTOCOL_TARGET} STATIC)
    target_link_libraries(${ARG_PROTOCOL_TARGET} PUBLIC zul_channel_utils zul_core zul_wire PkgConfig::PROTOBUF_C)
  endif()
  zul_glob_sources(protocol_sources ${ARG_DIR}/protocol)
  target_sources(${ARG_PROTOCOL_TARGET} PRIVATE ${protocol_sources})
  target_include_directories(${ARG_PROTOCOL_TARGET} PUBLIC ${ARG_DIR} ${CMAKE_CURRENT_BINARY_DIR}/generated/${name})
  file(GLOB protos RELATIVE ${ARG_DIR}/protocol CONFIGURE_DEPENDS ${ARG_DIR}/protocol/*.proto)
  if(protos)
    zul_protobuf_c(${ARG_PROTOCOL_TARGET} PROTO_DIR ${ARG_DIR}/protocol OUT ${name} PROTOS ${protos}
      IMPORT_DIRS ${ARG_IMPORT_DIRS})
  endif()

  # channel/ and component/: the objects over the channel layer.
  zul_glob_sources(object_sources ${ARG_DIR}/channel ${ARG_DIR}/component)
  if(object_sources)
    if(NOT TARGET ${ARG_TARGET})
      add_library(${ARG_TARGET} STATIC)
      target_link_libraries(${ARG_TARGET} PUBLIC ${ARG_PROTOCOL_TARGET} zul_channel)
    endif()
    target_sources(${ARG_TARGET} PRIVATE ${object_sources})
    target_include_directories(${ARG_TARGET} PRIVATE ${ARG_DIR})
  endif()

  # tests/: one program, every test registered with CTest.
  zul_glob_sources(test_sources ${ARG_DIR}/tests)
  if(test_sources AND ZUL_BUILD_TESTS)
    set(test_lib ${ARG_PROTOCOL_TARGET})
    if(object_sources)
      set(test_lib ${ARG_TARGET})
    endif()
    zul_add_test(zul_${name}_tests SOURCES ${test_sources} LIBS ${test_lib} ${ARG_TEST_LIBS}
      LABELS ${name} ${ARG_LABELS})
    if(TARGET zul_${name}_tests)
      target_include_directories(zul_${name}_tests PRIVATE ${ARG_DIR} ${ARG_DIR}/fuzz)
      # protoc (protobuf-compiler) is the tests' independent codec.
      find_program(ZUL_PROTOC protoc)
      target_compile_definitions(zul_${name}_tests PRIVATE ZUL_PROTOC="${ZUL_PROTOC}"
        ZUL_CHANNEL_KIT_PROTO_DIR="${ARG_DIR}/protocol" ZUL_CHANNEL_KIT_CORPUS="${ARG_DIR}/fuzz/corpus")
    endif()
  endif()

  # fuzz/: one target per <kind>_fuzzer.cc, seeds in fuzz/corpus/<kind>.
  file(GLOB fuzzers CONFIGURE_DEPENDS ${ARG_DIR}/fuzz/*_fuzzer.cc)
  foreach(fuzzer ${fuzzers})
    get_filename_component(stem ${fuzzer} NAME_WE)
    string(REGEX REPLACE "_fuzzer$" "" kind ${stem})
    zul_add_fuzzer(zul_${name}_${kind}_fuzzer
      SOURCES ${fuzzer}
      LIBS ${ARG_PROTOCOL_TARGET} zul_test_headers
      CORPUS ${ARG_DIR}/fuzz/corpus/${kind})
    if(TARGET zul_${name}_${kind}_fuzzer)
      target_include_directories(zul_${name}_${kind}_fuzzer PRIVATE ${ARG_DIR})
    endif()
  endforeach()
endfunction()
