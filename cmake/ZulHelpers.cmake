# Helpers shared by every subsystem's CMakeLists.txt.
include_guard(GLOBAL)
include(GNUInstallDirs)
find_package(PkgConfig REQUIRED)

set(ZUL_WARNINGS -Wall -Wextra)

if(ZUL_SANITIZE)
  add_compile_options(-fsanitize=${ZUL_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ZUL_SANITIZE})
endif()

# zul_component(<target>): a static library that is linked whole into
# libZulCocoaFramework.so, so that the C functions it exports stay visible.
function(zul_component target)
  target_compile_options(${target} PRIVATE ${ZUL_WARNINGS})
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

# zul_add_test(<name> SOURCES ... LIBS ... [LABELS ...]): one GoogleTest
# executable, each test discovered by CTest and run in its own process.
function(zul_add_test name)
  if(NOT ZUL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZUL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# zul_add_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program.
function(zul_add_bench name)
  if(NOT ZUL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZUL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# zul_add_fuzzer(<name> SOURCES ... LIBS ...): a libFuzzer target, built only
# with -DZUL_BUILD_FUZZERS=ON and clang.
function(zul_add_fuzzer name)
  if(NOT ZUL_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()
