# Helpers shared by every subsystem's CMakeLists.txt.
include_guard(GLOBAL)
include(GNUInstallDirs)
find_package(PkgConfig REQUIRED)

set(ZUL_WARNINGS -Wall -Wextra)
# Our code builds without a warning. In the CI build type a warning fails
# the build, so that none lands unseen (a clean clone's build is where CI
# would print it once among thousands of lines). Not with the sanitizers,
# whose instrumentation warns in the system's own headers (-Wtsan in
# <atomic>), nor with the benchmarks (-O2, where GCC 12 warns falsely inside
# the standard library and fmt: a std::variant's moves "may be used
# uninitialized" in the transport's message reader, a pointer "used after
# free" in the display's) or another compiler's flags.
option(ZUL_WERROR "Warnings fail the build" OFF)
if(ZUL_WERROR OR (CMAKE_BUILD_TYPE STREQUAL "CI" AND NOT ZUL_SANITIZE AND NOT ZUL_BUILD_BENCH
                  AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
  list(APPEND ZUL_WARNINGS -Werror)
endif()

# What the build costs and how it is cut: optimisation regimes, sanitizer
# and fuzz instrumentation, unity batches, the precompiled header, the
# compiler's collector, the linker.
include(ZulBuildCost)

# zul_unity_skip_oracles(<source>...): sources that include OpenSSL's headers
# are compiled on their own: OpenSSL's type names clash with ours.
function(zul_unity_skip_oracles)
  foreach(src ${ARGN})
    get_filename_component(path ${src} ABSOLUTE)
    if(EXISTS ${path})
      file(STRINGS ${path} oracle REGEX "^#[ \t]*include[ \t]*<openssl/" LIMIT_COUNT 1)
      if(oracle)
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

# zul_component(<target> [KEEP_OPT]): a static library that is linked whole
# into libZulCocoaFramework.so, so that the C functions it exports stay
# visible. Its sources compile at the build type's level, which
# ZUL_LIB_OPT lowers (cmake/ZulBuildCost.cmake: -Og in the CI build type),
# unless KEEP_OPT: libraries whose speed or generated code a test checks
# (the crypto library's constant-time tests, the vector kernels) keep the
# full level (or their own options, which come after it).
function(zul_component target)
  cmake_parse_arguments(ARG "KEEP_OPT" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${ZUL_WARNINGS})
  if(ZUL_LIB_OPT_FLAGS AND ARG_KEEP_OPT)
    target_compile_options(${target} BEFORE PRIVATE ${ZUL_KEEP_OPT_FLAGS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZUL_FRAMEWORK_COMPONENTS ${target})
endfunction()

# zul_glob_sources(<var> <dir>...): C and C++ sources below the given folders.
function(zul_glob_sources var)
  set(patterns)
  foreach(dir ${ARGN})
    list(APPEND patterns ${dir}/*.c ${dir}/*.cc ${dir}/*.cpp)
  endforeach()
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${patterns})
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# zul_add_areas(<dir>): adds every folder below <dir> that has a
# CMakeLists.txt, one area each (a test or benchmark program per area).
function(zul_add_areas dir)
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# The leak check of an ASan build, per test: on for the tests of code that
# reads peer input, off for the others (scripts/test runs every test with
# it off unless the test turns it on). GTK, fontconfig and the GL drivers
# keep memory until exit that LeakSanitizer reports with no frame of ours
# to tell it from a fault (the system libraries keep no frame pointers),
# and the programs the other tests start (the viewer, the demo server) are
# GTK programs. The later of two settings in ASAN_OPTIONS holds.
set(ZUL_ASAN_LEAKS_ON "ASAN_OPTIONS=string_append:::detect_leaks=1")
set(ZUL_ASAN_LEAKS_OFF "ASAN_OPTIONS=string_append:::detect_leaks=0")

# zul_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [OPT <flags>]): one
# GoogleTest executable, each test discovered by CTest and run in its own
# process. OPT replaces ZUL_TEST_OPT for a program whose own code runs long
# loops (model comparisons, vector files): it then parses the precompiled
# headers itself, as the shared one holds only for ZUL_TEST_OPT.
# The label "peer-input" marks a program whose code reads what a peer or a
# file sends: CI also builds and runs those under ASan and UBSan (target
# zul_peer_input, see scripts/test). With ZUL_PEER_INPUT_SANITIZED_ONLY
# (scripts/test sets it when its sanitizer stage runs) a plain tree leaves
# such a program out of its build and tests, as the sanitizer tree runs the
# same tests; PLAIN_TOO keeps a program whose plain build checks more than
# its sanitized one (other tests run its optimised binary, or it has tests
# only the plain build compiles). TSAN_STAGE marks a program whose every
# test the ThreadSanitizer stage (scripts/test-tsan) builds and runs: with
# ZUL_TSAN_STAGE_ONLY (scripts/test sets it when that stage runs) a plain
# tree leaves it out in the same way.
function(zul_add_test name)
  if(NOT ZUL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "PLAIN_TOO;TSAN_STAGE" "TIMEOUT" "SOURCES;LIBS;LABELS;OPT" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  set(sanitized_only OFF)
  if("peer-input" IN_LIST ARG_LABELS AND NOT ARG_PLAIN_TOO)
    zul_peer_input_sanitized_only(sanitized_only)
  endif()
  if(ARG_TSAN_STAGE AND ZUL_TSAN_STAGE_ONLY AND NOT ZUL_SANITIZE AND NOT ZUL_BUILD_FUZZERS)
    set(sanitized_only ON)
  endif()
  # A program of an area whose tests need the plain build (zul_plain_area)
  # that reads no peer input: left to the plain tree when a sanitizer tree
  # has one beside it (ZUL_PLAIN_TREE_SEPARATE).
  if(ZUL_PLAIN_AREA AND NOT "peer-input" IN_LIST ARG_LABELS AND ZUL_SANITIZE AND ZUL_PLAIN_TREE_SEPARATE)
    set(sanitized_only ON)
  endif()
  # The plain tree's checks (scripts/test's plain stage): the programs of a
  # plain area that read no peer input and every PLAIN_TOO program, labelled
  # "plain" (the other peer-input programs run in the sanitizer tree only).
  if((ZUL_PLAIN_AREA AND NOT "peer-input" IN_LIST ARG_LABELS) OR ARG_PLAIN_TOO)
    list(APPEND ARG_LABELS plain)
    if(NOT ZUL_SANITIZE)
      set_property(GLOBAL APPEND PROPERTY ZUL_PLAIN_TARGETS ${name})
    endif()
  endif()
  if(sanitized_only)
    # Still a target (for the target zul_peer_input and the settings its
    # folder adds), but neither built by default nor registered with CTest.
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  zul_unity_skip_oracles(${ARG_SOURCES})
  set(opt ${ZUL_TEST_OPT})
  if(ARG_OPT)
    set(opt ${ARG_OPT})
  endif()
  target_compile_options(${name} PRIVATE ${ZUL_WARNINGS} ${opt})
  # In an ASan/UBSan build the own code of a program that reads no peer
  # input is left uninstrumented (ZUL_TEST_CODE_UNSANITIZED,
  # cmake/ZulBuildCost.cmake); the code it tests is instrumented.
  set(pch_owner zul_test_pch)
  if(ZUL_TEST_CODE_UNSANITIZED AND NOT "peer-input" IN_LIST ARG_LABELS)
    target_compile_options(${name} PRIVATE -fno-sanitize=all)
    set(pch_owner zul_test_pch_plain)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  if(ZUL_TEST_PCH_SHARED AND "${opt}" STREQUAL "${ZUL_TEST_OPT}")
    target_compile_options(${name} PRIVATE -pthread)
    target_precompile_headers(${name} REUSE_FROM ${pch_owner})
  elseif(ZUL_TEST_PCH)
    set(cxx_sources ${ARG_SOURCES})
    list(FILTER cxx_sources INCLUDE REGEX "\\.(cc|cpp|cxx)$")
    list(LENGTH cxx_sources units)
    if(CMAKE_UNITY_BUILD)
      math(EXPR units "(${units} + ${CMAKE_UNITY_BUILD_BATCH_SIZE} - 1) / ${CMAKE_UNITY_BUILD_BATCH_SIZE}")
    endif()
    if(units GREATER_EQUAL ZUL_TEST_PCH_MIN_UNITS)
      foreach(header ${ZUL_TEST_PCH_HEADERS})
        # $<ANGLE-R> closes the header name inside the expression.
        string(REPLACE ">" "$<ANGLE-R>" header "${header}")
        target_precompile_headers(${name} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
      endforeach()
    endif()
  endif()
  if("peer-input" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY ZUL_PEER_INPUT_TARGETS ${name})
  endif()
  if(sanitized_only)
    return()
  endif()
  # Each test runs in its own process and takes seconds at most: a hung one
  # should not hold a two-core CI run for five minutes.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  # Parameterised tests are named by their name generator, or by index: a
  # printed parameter would put a struct's bytes, pointers included, into
  # the test's name, different in every build.
  gtest_discover_tests(${name}
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # The labels are set by a file CTest reads after the discovered tests:
  # through gtest_discover_tests a list of labels reaches CTest as separate
  # words and only the first one sticks, so a program labelled "wire
  # peer-input" would never run in the sanitizer stage.
  # The same file gives every test a session without a desktop bus: GTK and
  # GIO would otherwise start one (and an accessibility bus) on the test's
  # display and leave their daemons behind, holding the test's output open.
  # Tests that need a bus start their own.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  set(labels_line "")
  if(ARG_LABELS)
    set(labels_line " LABELS [==[${ARG_LABELS}]==]")
  endif()
  # Under ASan the leak check is on for the programs that read peer input
  # (a peer must not make the client hold memory it never frees) and off
  # for the others (ZUL_ASAN_LEAKS_ON, ZUL_ASAN_LEAKS_OFF), as for every
  # other test (scripts/test's default).
  set(env_line "")
  if(ZUL_SANITIZE MATCHES "address")
    if("peer-input" IN_LIST ARG_LABELS)
      set(env_line "\n    ENVIRONMENT_MODIFICATION [==[${ZUL_ASAN_LEAKS_ON}]==]")
    else()
      set(env_line "\n    ENVIRONMENT_MODIFICATION [==[${ZUL_ASAN_LEAKS_OFF}]==]")
    endif()
  endif()
  file(WRITE ${labels_file} "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES${labels_line}\n"
    "    ENVIRONMENT [==[GTK_A11Y=none;NO_AT_BRIDGE=1;DBUS_SESSION_BUS_ADDRESS=disabled:]==]${env_line})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# zul_add_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program.
function(zul_add_bench name)
  if(NOT ZUL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  zul_unity_skip_oracles(${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZUL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  # Off the CI build: not batched (nothing has checked their local names).
  set_property(TARGET ${name} PROPERTY UNITY_BUILD OFF)
endfunction()

# zul_add_fuzzer(<name> SOURCES ... LIBS ... CORPUS <dir>...): a libFuzzer
# target, built with -DZUL_BUILD_FUZZERS=ON and clang; the libraries it links
# carry the same instrumentation (see ZUL_BUILD_FUZZERS above), so the
# target needs no copies of their sources. Without libFuzzer, a sanitizer
# build of the tests (ZUL_SANITIZE) links the same sources with a replay
# driver and runs the seed corpora through it as the test <name>_replay,
# labelled "peer-input". Every target has seeds in the tree: a missing or
# empty corpus folder stops the configuration.
set(ZUL_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/../testing/fuzz-replay/replay_main.cc)
function(zul_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;CORPUS" ${ARGN})
  if(NOT ARG_CORPUS)
    message(FATAL_ERROR "zul_add_fuzzer(${name}): no seed corpus (CORPUS <folder in the tree>)")
  endif()
  foreach(dir ${ARG_CORPUS})
    file(GLOB_RECURSE seeds LIST_DIRECTORIES false ${dir}/*)
    if(NOT seeds)
      message(FATAL_ERROR "zul_add_fuzzer(${name}): the seed corpus ${dir} is missing or empty")
    endif()
  endforeach()
  if(ZUL_BUILD_FUZZERS)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    # For the list of fuzz targets and their seeds (zul_fuzz_list) that
    # scripts/fuzz-run reads.
    set_property(TARGET ${name} PROPERTY ZUL_FUZZ_CORPUS "${ARG_CORPUS}")
    set_property(GLOBAL APPEND PROPERTY ZUL_FUZZ_TARGETS ${name})
  elseif(ZUL_BUILD_TESTS AND ZUL_SANITIZE)
    # The driver is compiled once for every replay program.
    if(NOT TARGET zul_fuzz_replay_main)
      add_library(zul_fuzz_replay_main STATIC ${ZUL_FUZZ_REPLAY_MAIN})
    endif()
    add_executable(${name} ${ARG_SOURCES})
    set_property(TARGET ${name} PROPERTY UNITY_BUILD OFF)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} zul_fuzz_replay_main)
    add_test(NAME ${name}_replay COMMAND ${name} ${ARG_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES LABELS peer-input TIMEOUT 300
      ENVIRONMENT_MODIFICATION "${ZUL_ASAN_LEAKS_ON}")
    set_property(GLOBAL APPEND PROPERTY ZUL_PEER_INPUT_TARGETS ${name})
  endif()
endfunction()

# zul_sanitize_skip(<target> SOURCES <source>... | ALL [KEEP <source>...]):
# code that reads no peer input is built uninstrumented in the sanitizer
# stage (ASan and UBSan), where instrumenting it would cost build time and
# find nothing its own tests do not: the given sources of the target (paths
# relative to the calling folder), or ALL of it but the KEEP sources. A
# source with options of its own leaves its unity batch, so SOURCES suits
# files that compile on their own anyway (the kernels) and KEEP a few
# files. ThreadSanitizer builds (which need every access) and fuzz builds
# (which instrument all code a fuzz target links) keep the instrumentation
# everywhere.
function(zul_sanitize_skip target)
  cmake_parse_arguments(ARG "ALL" "" "SOURCES;KEEP" ${ARGN})
  if(NOT ZUL_SANITIZE OR ZUL_SANITIZE MATCHES "thread" OR ZUL_BUILD_FUZZERS)
    return()
  endif()
  if(ARG_ALL)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
    if(ARG_KEEP)
      set_property(SOURCE ${ARG_KEEP} APPEND PROPERTY COMPILE_OPTIONS ${ZUL_SANITIZE_FLAGS})
    endif()
  elseif(ARG_SOURCES)
    set_property(SOURCE ${ARG_SOURCES} APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=all)
    # The target's precompiled header is built instrumented, and GCC
    # refuses it to an uninstrumented source (__SANITIZE_ADDRESS__ differs):
    # such a source parses its headers itself, without the -Winvalid-pch
    # warning that would hide a header refused where it costs.
    set_property(SOURCE ${ARG_SOURCES} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# ZUL_PEER_INPUT_SANITIZED_ONLY: in a tree without sanitizers, the programs
# labelled "peer-input" are left out of the default build and of CTest
# because a sanitizer tree builds and runs them (scripts/test's sanitizer
# stage, which sets it): every test still runs once, in the stronger build.
# Off by default, so that a plain tree builds and runs everything.
option(ZUL_PEER_INPUT_SANITIZED_ONLY
  "Leave the peer-input test programs to a sanitizer tree (scripts/test sets it when its sanitizer stage runs)" OFF)

# zul_peer_input_sanitized_only(<var>): <var> is true when this tree leaves
# its peer-input programs to a sanitizer tree.
function(zul_peer_input_sanitized_only var)
  if(ZUL_PEER_INPUT_SANITIZED_ONLY AND NOT ZUL_SANITIZE AND NOT ZUL_BUILD_FUZZERS)
    set(${var} ON PARENT_SCOPE)
  else()
    set(${var} OFF PARENT_SCOPE)
  endif()
endfunction()

# ZUL_TSAN_STAGE_ONLY: in a tree without sanitizers, the test programs
# marked TSAN_STAGE (zul_add_test) are left out of the default build and of
# CTest because the ThreadSanitizer stage builds and runs each of their
# tests (scripts/test sets it when that stage runs): those tests run once,
# under ThreadSanitizer, as the peer-input ones run under ASan and UBSan.
# A program with a test that stage skips is not marked. Off by default.
option(ZUL_TSAN_STAGE_ONLY
  "Leave the ThreadSanitizer stage's test programs to its tree (scripts/test sets it when that stage runs)" OFF)

# ZUL_PLAIN_TREE_SEPARATE: in a sanitizer tree, the areas whose tests need
# the uninstrumented build (zul_plain_area: the crypto library's, whose
# constant-time checks run its test programs under valgrind, which cannot
# run an instrumented program) keep only their peer-input programs; the
# others are built and run by a plain tree beside it (scripts/test's plain
# stage builds the target zul_plain_checks and runs the label "plain").
# Every test still runs once, and each peer-input one under the sanitizers
# too. Off by default: a sanitizer tree of its own builds every program.
option(ZUL_PLAIN_TREE_SEPARATE
  "In a sanitizer tree, leave the plain areas' programs that read no peer input to a plain tree (scripts/test sets it)" OFF)

# zul_plain_area(): the rest of the calling folder (and the folders it adds)
# is an area whose test programs the plain tree builds and runs (label
# "plain", target zul_plain_checks).
macro(zul_plain_area)
  set(ZUL_PLAIN_AREA ON)
endmacro()

# zul_plain_program(<target>): a helper program that the plain tree's tests
# run (not a zul_add_test program), built by the target zul_plain_checks.
function(zul_plain_program target)
  if(NOT ZUL_SANITIZE)
    set_property(GLOBAL APPEND PROPERTY ZUL_PLAIN_TARGETS ${target})
  endif()
endfunction()

# zul_peer_input_program(<target>): a helper program that only peer-input
# tests run (not a zul_add_test program): built by the target
# zul_peer_input, and left out of the default build with the test programs
# that run it (ZUL_PEER_INPUT_SANITIZED_ONLY).
function(zul_peer_input_program target)
  set_property(GLOBAL APPEND PROPERTY ZUL_PEER_INPUT_TARGETS ${target})
  zul_peer_input_sanitized_only(sanitized_only)
  if(sanitized_only)
    set_property(TARGET ${target} PROPERTY EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# zul_fuzz_list(): in a fuzz build, the target zul_fuzzers builds every fuzz
# target, and <build>/fuzz-targets.txt names each one a line: its name, its
# program and its seed folders (separated by tabs), for scripts/fuzz-run.
function(zul_fuzz_list)
  if(NOT ZUL_BUILD_FUZZERS)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY ZUL_FUZZ_TARGETS)
  add_custom_target(zul_fuzzers)
  set(lines "")
  foreach(name ${targets})
    add_dependencies(zul_fuzzers ${name})
    get_property(corpus TARGET ${name} PROPERTY ZUL_FUZZ_CORPUS)
    string(REPLACE ";" "\t" corpus "${corpus}")
    string(APPEND lines "${name}\t$<TARGET_FILE:${name}>\t${corpus}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${lines}")
endfunction()

# zul_peer_input_target(): the target zul_peer_input builds every program
# labelled "peer-input", and zul_plain_checks every program the label
# "plain" runs (called once, after every area is added).
function(zul_peer_input_target)
  get_property(targets GLOBAL PROPERTY ZUL_PEER_INPUT_TARGETS)
  add_custom_target(zul_peer_input)
  if(targets)
    add_dependencies(zul_peer_input ${targets})
  endif()
  get_property(targets GLOBAL PROPERTY ZUL_PLAIN_TARGETS)
  add_custom_target(zul_plain_checks)
  if(targets)
    add_dependencies(zul_plain_checks ${targets})
  endif()
endfunction()

# zul_mkenums(<target> NAME <base> [DIR <dir>] HEADERS <h>...): registers the C
# enumerations declared in the given public headers as GLib enum types, the one
# way the tree does it. glib-mkenums writes <base>.h into the build's
# include/<dir>/ folder (dir: zul unless given; callers include <<dir>/<base>.h>,
# and the headers are included as <<dir>/<header>>) and <base>.c, which is
# added to <target>.
# Each generated <name>_get_type() registers its type once, through
# zul_gtype_register_enum() of <zul/core/gtype.h>, which stops the process
# when the type name is already taken.
find_program(GLIB_MKENUMS glib-mkenums REQUIRED)
function(zul_mkenums target)
  cmake_parse_arguments(ARG "" "NAME;DIR" "HEADERS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR zul)
  endif()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/include/${ARG_DIR})
  set(templates ${PROJECT_SOURCE_DIR}/cmake/mkenums)
  file(MAKE_DIRECTORY ${out_dir})
  if(NOT ARG_DIR STREQUAL "zul")
    # The header template includes the headers from <zul/...>: a copy for this folder.
    file(READ ${templates}/enum-types.h.in header_template)
    string(REPLACE "<zul/@basename@>" "<${ARG_DIR}/@basename@>" header_template "${header_template}")
    set(templates_h ${CMAKE_CURRENT_BINARY_DIR}/mkenums-${ARG_DIR})
    file(WRITE ${templates_h}/enum-types.h.in "${header_template}")
  else()
    set(templates_h ${templates})
  endif()
  add_custom_command(
    OUTPUT ${out_dir}/${ARG_NAME}.h
    COMMAND ${GLIB_MKENUMS} --template ${templates_h}/enum-types.h.in
            --output ${out_dir}/${ARG_NAME}.h ${ARG_HEADERS}
    DEPENDS ${ARG_HEADERS} ${templates}/enum-types.h.in
    VERBATIM)
  add_custom_command(
    OUTPUT ${out_dir}/${ARG_NAME}.c
    COMMAND ${GLIB_MKENUMS} --template ${templates}/enum-types.c.in
            --output ${out_dir}/${ARG_NAME}.c ${ARG_HEADERS}
    DEPENDS ${ARG_HEADERS} ${templates}/enum-types.c.in
    VERBATIM)
  target_sources(${target} PRIVATE ${out_dir}/${ARG_NAME}.h ${out_dir}/${ARG_NAME}.c)
  set_source_files_properties(${out_dir}/${ARG_NAME}.c PROPERTIES
    COMPILE_DEFINITIONS "ZUL_ENUM_TYPES_HEADER=<${ARG_DIR}/${ARG_NAME}.h>")
endfunction()

# zul_protobuf_c(<target> PROTO_DIR <dir> OUT <name> PROTOS <file.proto>...
#                [IMPORT_DIRS <dir>...]):
# compiles the schemas with protoc-c at build time into
# <binary dir>/generated/<name>/, adds the generated C to <target> (built
# without warnings: the code is not ours) and links protobuf-c. Sources include
# the generated headers as "<name>/<file>.pb-c.h" or "<file>.pb-c.h".
# IMPORT_DIRS are searched for imported schemas (compile those with their
# own call into the same OUT).
find_program(ZUL_PROTOC_C protoc-c)
pkg_check_modules(PROTOBUF_C IMPORTED_TARGET libprotobuf-c)
function(zul_protobuf_c target)
  cmake_parse_arguments(ARG "" "PROTO_DIR;OUT" "PROTOS;IMPORT_DIRS" ${ARGN})
  if(NOT ZUL_PROTOC_C OR NOT TARGET PkgConfig::PROTOBUF_C)
    message(FATAL_ERROR "protoc-c and libprotobuf-c are needed (Debian: protobuf-c-compiler, libprotobuf-c-dev)")
  endif()
  set(gen_root ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(gen ${gen_root}/${ARG_OUT})
  file(MAKE_DIRECTORY ${gen})
  set(import_args)
  set(import_deps)
  foreach(dir ${ARG_IMPORT_DIRS})
    list(APPEND import_args --proto_path=${dir})
    file(GLOB dir_protos ${dir}/*.proto)
    list(APPEND import_deps ${dir_protos})
  endforeach()
  foreach(proto ${ARG_PROTOS})
    get_filename_component(stem ${proto} NAME_WE)
    add_custom_command(
      OUTPUT ${gen}/${stem}.pb-c.c ${gen}/${stem}.pb-c.h
      COMMAND ${ZUL_PROTOC_C} --proto_path=${ARG_PROTO_DIR} ${import_args} --c_out=${gen} ${ARG_PROTO_DIR}/${proto}
      DEPENDS ${ARG_PROTO_DIR}/${proto} ${import_deps}
      COMMENT "protoc-c ${proto}")
    set_source_files_properties(${gen}/${stem}.pb-c.c PROPERTIES COMPILE_OPTIONS -w)
    target_sources(${target} PRIVATE ${gen}/${stem}.pb-c.c)
  endforeach()
  target_include_directories(${target} PRIVATE ${gen_root} ${gen})
  target_link_libraries(${target} PUBLIC PkgConfig::PROTOBUF_C)
endfunction()
