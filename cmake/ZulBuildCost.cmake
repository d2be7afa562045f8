# What the build costs and how it is cut, in one place: the optimisation
# regimes of the build types, the sanitizer and fuzz instrumentation, the
# compiler cache, unity batches, the test programs' precompiled header, the
# compiler's garbage collector and the linker. CI builds the whole tree cold
# on two cores, so every measure that cuts CPU time per line is on by
# default and can be turned off. The reasons are in docs/building.md, the
# figures they rest on in docs/performance.md. Included by
# cmake/ZulHelpers.cmake, before any target is defined.
include_guard(GLOBAL)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Sources compiled with a precompiled header (the test programs) are cached
  # only with these two sloppinesses (ccache's manual, "Precompiled headers").
  set(zul_ccache env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${zul_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${zul_ccache})
endif()

# Optimisation regimes. Line tables are enough for backtraces and keep links
# fast on small CI machines. A sanitizer build runs at ZUL_SANITIZE_OPT; by
# default -Og (the sanitizer stage of scripts/test and scripts/test-tsan):
# cheaper to build and run than -O1 with every check the same (the
# instrumentation is added before optimisation, and -Og keeps more locals on
# the stack, where ASan watches them), and its reports point at the right
# lines. Not -O0: it costs as much to compile under the sanitizers (more
# code to emit), and UBSan's object-size check needs the object sizes that
# only an optimising build computes.
set(ZUL_SANITIZE_OPT "auto" CACHE STRING
  "Optimisation of a sanitizer build (ZUL_SANITIZE): auto (-Og) or flags")
if(ZUL_SANITIZE)
  if(ZUL_SANITIZE_OPT STREQUAL "auto")
    set(zul_opt -Og)
  else()
    set(zul_opt ${ZUL_SANITIZE_OPT})
  endif()
else()
  set(zul_opt -O2)
endif()
# Test programs' own code is compiled without optimisation (the code under
# test keeps its own level): it runs no hot loops of its own, and most of a
# test batch's compile time is code generation for the test bodies and the
# templates they instantiate.
set(ZUL_TEST_OPT "-O0" CACHE STRING "Optimisation of the test programs' own sources (empty: the build type's)")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "${zul_opt} -g1 -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "${zul_opt} -g1 -DNDEBUG" CACHE STRING "" FORCE)
# The build type CI (scripts/test) builds everything once to run the tests:
# no debug information (no test prints a backtrace; a sanitizer build keeps
# line tables, which its reports need), and all code at ZUL_LIB_OPT: the
# framework's libraries, the viewer, the USB daemon and the test peers alike,
# by default at -Og, which compiles faster than -O1 (fewer passes) for code
# whose speed no test of this build measures.
# Libraries whose speed or generated code a test checks keep the build's
# full level (zul_component KEEP_OPT in cmake/ZulHelpers.cmake). Builds with
# benchmarks keep -O2 everywhere.
set(ZUL_LIB_OPT "auto" CACHE STRING
  "Optimisation of the CI build type's code: auto (-Og without benchmarks and sanitizers), none (the build type's), or flags")
if(ZUL_LIB_OPT STREQUAL "auto")
  if(CMAKE_BUILD_TYPE STREQUAL "CI" AND NOT ZUL_BUILD_BENCH AND NOT ZUL_SANITIZE)
    set(ZUL_LIB_OPT_FLAGS -Og)
  endif()
elseif(NOT ZUL_LIB_OPT STREQUAL "none")
  set(ZUL_LIB_OPT_FLAGS ${ZUL_LIB_OPT})
endif()
# The full level that KEEP_OPT libraries keep when ZUL_LIB_OPT lowers the
# rest.
set(ZUL_KEEP_OPT_FLAGS ${zul_opt})
if(ZUL_SANITIZE)
  set(zul_ci_debug -g1)
else()
  set(zul_ci_debug "")
endif()
if(ZUL_LIB_OPT_FLAGS)
  string(JOIN " " zul_ci_opt ${ZUL_LIB_OPT_FLAGS})
else()
  set(zul_ci_opt ${zul_opt})
endif()
set(CMAKE_C_FLAGS_CI "${zul_ci_opt} ${zul_ci_debug} -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_CI "${zul_ci_opt} ${zul_ci_debug} -DNDEBUG" CACHE STRING "" FORCE)

# The compile options of a sanitizer build (ZUL_SANITIZE), also for
# zul_sanitize_skip() to give back to the sources it keeps instrumented.
set(ZUL_SANITIZE_FLAGS)
if(ZUL_SANITIZE)
  set(ZUL_SANITIZE_FLAGS -fsanitize=${ZUL_SANITIZE})
  if(ZUL_SANITIZE MATCHES "undefined")
    # A finding fails the test instead of scrolling past in its output.
    list(APPEND ZUL_SANITIZE_FLAGS -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${ZUL_SANITIZE_FLAGS} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ZUL_SANITIZE})
endif()

# Fuzz builds (ZUL_BUILD_FUZZERS, clang) instrument the code under test, not
# only each fuzz target's own sources: every library a fuzz target links is
# compiled with the coverage feedback libFuzzer steers by
# (-fsanitize=fuzzer-no-link) and with ASan and UBSan, so that the fuzzer
# sees the branches of the parser it drives and a fault in it is caught
# where it happens. Set for the whole build folder, which is there for its
# fuzz targets (-DZUL_BUILD_TESTS=OFF leaves the tests out), and for all of
# the code: also what the sanitizer stage builds uninstrumented
# (zul_sanitize_skip). zul_add_fuzzer adds libFuzzer's own main.
if(ZUL_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZUL_BUILD_FUZZERS needs clang (CC=clang-16 CXX=clang++-16)")
  endif()
  if(ZUL_SANITIZE MATCHES "thread|memory")
    message(FATAL_ERROR "ZUL_BUILD_FUZZERS builds with ASan and UBSan; ZUL_SANITIZE=${ZUL_SANITIZE} cannot join them")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Build cost. CI builds the whole tree cold on two cores, so the measures
# that cut CPU time per line are on by default (each can be turned off):
# - ZUL_UNITY_BUILD: the framework's libraries and the test programs compile
#   their sources in batches (one translation unit per 32 files), so common
#   headers are parsed and shared templates generated once per batch. A
#   batch of 32 takes up to about 1.5 GB in the compiler, more under the
#   sanitizers: ZUL_COMPILE_MEMORY_MB below keeps a many-core build from
#   running more compilers at once than the machine's memory holds. File-
#   local names (anonymous namespaces, statics) must differ between the files
#   of one target; a file that cannot be batched is listed in
#   cmake/ZulUnity.cmake. Sources with their own compile options (the vector
#   kernels) are never batched.
# - ZUL_TEST_PCH: GoogleTest's header and the standard headers nearly every
#   test includes are precompiled. With GCC, once for the whole build (target
#   zul_test_pch) and reused by every test program: with unity batches most
#   programs have only one or two translation units, too few to pay for a
#   header of their own. GCC takes a precompiled header only when
#   the optimisation level, position-independent code and the macros the
#   headers test (here _REENTRANT, which -pthread defines) match, so every
#   test program is compiled with -pthread, as the owner is; a mismatch would
#   show as a -Winvalid-pch warning and the unit would parse the headers
#   itself. Other compilers precompile the header per test program, for
#   those with at least ZUL_TEST_PCH_MIN_UNITS translation units.
# - ZUL_GCC_GC: GCC collects its garbage less often (a larger heap before
#   the first collection and between two): less CPU on the large batches
#   for more memory.
# - a faster linker than GNU ld (lld, else mold) when the compiler can use
#   one. lld first: mold links in less wall time but no less CPU time, and
#   it finishes in a forked process whose CPU time the build's accounting
#   (scripts/test's phase report, time(1)) does not see.
option(ZUL_UNITY_BUILD "Compile the libraries and tests in batches" ON)
option(ZUL_TEST_PCH "Precompile GoogleTest and standard headers for large test programs" ON)
set(ZUL_TEST_PCH_MIN_UNITS 6 CACHE STRING "Translation units a test program needs to get a precompiled header")
set(ZUL_UNITY_BATCH_SIZE 32 CACHE STRING "Sources per batch of a unity build")
option(ZUL_GCC_GC "Let GCC collect garbage less often (faster, more memory)" ON)

if(ZUL_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${ZUL_UNITY_BATCH_SIZE})
endif()

# Compile jobs at once, bounded by memory: Ninja runs at most the machine's
# physical memory divided by ZUL_COMPILE_MEMORY_MB compilers together, however
# many jobs it is given (-j). The default is the largest batch's peak with
# room to spare: about 1.5 GB plain, twice that under the sanitizers. A
# two-core CI machine with 24 GiB is never held back; a 15-core machine of
# 23 GB building under ASan with -j8 runs five at a time instead of being
# stopped for memory. 0 turns the bound off.
if(ZUL_SANITIZE OR ZUL_BUILD_FUZZERS)
  set(zul_compile_mb_default 4096)
else()
  set(zul_compile_mb_default 2048)
endif()
set(ZUL_COMPILE_MEMORY_MB ${zul_compile_mb_default} CACHE STRING
  "Memory to count per compile job (MB) when bounding the jobs by memory; 0: no bound")
if(ZUL_COMPILE_MEMORY_MB GREATER 0 AND CMAKE_GENERATOR MATCHES "Ninja")
  cmake_host_system_information(RESULT zul_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR zul_compile_jobs "${zul_memory_mb} / ${ZUL_COMPILE_MEMORY_MB}")
  if(zul_compile_jobs LESS 1)
    set(zul_compile_jobs 1)
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS zul_compile=${zul_compile_jobs})
  set(CMAKE_JOB_POOL_COMPILE zul_compile)
endif()

if(ZUL_GCC_GC)
  add_compile_options(
    "$<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-expand=100;--param=ggc-min-heapsize=524288>"
    "$<$<COMPILE_LANG_AND_ID:C,GNU>:--param=ggc-min-expand=100;--param=ggc-min-heapsize=524288>")
endif()

set(ZUL_LINKER "auto" CACHE STRING "Linker: auto (lld, then mold, then the default), default, mold or lld")
if(NOT ZUL_LINKER STREQUAL "default")
  include(CheckLinkerFlag)
  if(ZUL_LINKER STREQUAL "auto")
    set(zul_linkers lld mold)
  else()
    set(zul_linkers ${ZUL_LINKER})
  endif()
  foreach(linker ${zul_linkers})
    check_linker_flag(CXX -fuse-ld=${linker} ZUL_HAVE_LINKER_${linker})
    if(ZUL_HAVE_LINKER_${linker})
      add_link_options(-fuse-ld=${linker})
      break()
    endif()
  endforeach()
endif()

# The headers a test program precompiles (ZUL_TEST_PCH).
set(ZUL_TEST_PCH_HEADERS
  <gtest/gtest.h> <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <map>
  <memory> <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility>
  <variant> <vector>)

# The test programs' shared precompiled header (ZUL_TEST_PCH with GCC): its
# owner is a program of one empty function, created here in the top-level
# folder so that it is compiled with the same options as every test program
# (the folders below add none of their own), and linked like them.
set(ZUL_TEST_PCH_SHARED OFF)
if(ZUL_BUILD_TESTS AND ZUL_TEST_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(ZUL_TEST_PCH_SHARED ON)
  find_package(GTest REQUIRED)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/zul_test_pch.cc
    CONTENT "// Owner of the test programs' precompiled header.\nint main() { return 0; }\n")
  # Test programs with C sources (generated protobuf-c code, C header
  # checks) need a header for C too: a small one.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/zul_test_pch_c.c
    CONTENT "// The C half of the test programs' precompiled header.\nint zul_test_pch_c(void) { return 0; }\n")
  add_executable(zul_test_pch ${CMAKE_BINARY_DIR}/zul_test_pch.cc ${CMAKE_BINARY_DIR}/zul_test_pch_c.c)
  target_compile_options(zul_test_pch PRIVATE ${ZUL_WARNINGS} ${ZUL_TEST_OPT} -pthread)
  target_link_libraries(zul_test_pch PRIVATE GTest::gtest)
  foreach(header ${ZUL_TEST_PCH_HEADERS})
    string(REPLACE ">" "$<ANGLE-R>" header "${header}")
    target_precompile_headers(zul_test_pch PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
  target_precompile_headers(zul_test_pch PRIVATE "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
endif()

