# What the build costs and how it is cut, in one place: the optimisation
# regimes of the build types, the sanitizer and fuzz instrumentation, the
# compiler cache, unity batches, the precompiled headers of the test
# programs and of the libraries and other programs, the compiler's garbage
# collector and the linker. CI builds the whole tree cold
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
    # Under ASan, UBSan's null and alignment checks are most of what UBSan
    # costs to compile (on a transport batch at -Og: ASan and all of UBSan
    # 63-77 s and a 51 MB object, without these two 45 s and 13 MB; each
    # alone adds 20-28 s) and find little that the rest does not: a member
    # access or a dereference through a null pointer faults near address
    # zero, which ASan reports with its stack and fails the test as UBSan
    # would, and x86-64 takes unaligned loads and stores but for the
    # aligned vector moves, which fault the same way. What they alone see
    # (a reference bound to null, a member function called on null that
    # touches nothing, a misaligned scalar access the compiler could
    # exploit) is left to ZUL_UBSAN_SKIP= (empty), e.g. for the monkey.
    if(ZUL_SANITIZE MATCHES "address")
      set(zul_ubsan_skip_default "null,alignment")
    else()
      set(zul_ubsan_skip_default "")
    endif()
    set(ZUL_UBSAN_SKIP "${zul_ubsan_skip_default}" CACHE STRING
      "UBSan checks a sanitizer build leaves out (default under ASan: null,alignment; empty: every check)")
    if(ZUL_UBSAN_SKIP)
      list(APPEND ZUL_SANITIZE_FLAGS -fno-sanitize=${ZUL_UBSAN_SKIP})
    endif()
  endif()
  add_compile_options(${ZUL_SANITIZE_FLAGS} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ZUL_SANITIZE})
  # Each instrumented test and fuzz program carries its libraries whole
  # (about 290 MB a fuzz target, 15 GB for the sanitizer stage's tree). Its
  # line tables are compressed (the sanitizers' symbolizer reads them so),
  # and ASan's programs are linked at a fixed address: a position-independent
  # one of that size holds some 70 MB of relocations. Together they make the
  # tree about 40 % smaller, which a CI machine's disk needs. ThreadSanitizer
  # keeps position-independent programs, which its memory layout requires.
  add_link_options(-Wl,--compress-debug-sections=zlib)
  if(NOT ZUL_SANITIZE MATCHES "thread|memory")
    string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
  endif()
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
# - ZUL_LIB_PCH: with GCC, the standard headers, GLib and GIO and libfmt,
#   which nearly every library and program batch parses, are precompiled
#   once per set of options that GCC needs to match (position-independent
#   code for libraries or programs, the gtkmm headers for the GTK programs)
#   and reused by every library and program of that set
#   (zul_lib_pch_apply, run once every target is defined). A target whose
#   options the header would not fit (one that defines G_LOG_DOMAIN, links
#   no libfmt or no threads, keeps its own optimisation or sanitizer
#   options, or has a precompiled header of its own) parses its headers
#   itself; a source with options of its own is left out. A mismatch would
#   show as a -Winvalid-pch warning. The header hides a missing include of
#   a standard header from the compiler; the build with the option off
#   shows it.
option(ZUL_UNITY_BUILD "Compile the libraries and tests in batches" ON)
option(ZUL_LIB_PCH "Precompile the standard, GLib and libfmt headers for the libraries and programs (GCC)" ON)
option(ZUL_TEST_PCH "Precompile GoogleTest and standard headers for large test programs" ON)
set(ZUL_TEST_PCH_MIN_UNITS 6 CACHE STRING "Translation units a test program needs to get a precompiled header")
set(ZUL_UNITY_BATCH_SIZE 32 CACHE STRING "Sources per batch of a unity build")
option(ZUL_GCC_GC "Let GCC collect garbage less often (faster, more memory)" ON)

if(ZUL_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${ZUL_UNITY_BATCH_SIZE})
endif()

# Compile and link jobs at once, bounded by memory: Ninja runs at most the
# machine's memory divided by ZUL_COMPILE_MEMORY_MB compilers together, and
# at most the memory divided by ZUL_LINK_MEMORY_MB links, however many jobs
# it is given (-j). The memory is the smaller of the physical memory and the
# limit of the control group CMake runs in (a CI container may get less than
# the machine holds, and a machine with many cores may have little memory
# per core). The compile default is the largest batch's peak with room to
# spare: about 1.5 GB plain, twice that under the sanitizers; a link of a
# large instrumented test program takes up to about 1.5 GB. A two-core CI
# machine with 24 GiB is never held back; a 15-core machine of 23 GB
# building under ASan with -j8 runs five compilers at a time instead of
# being stopped for memory. 0 turns a bound off.
if(ZUL_SANITIZE OR ZUL_BUILD_FUZZERS)
  set(zul_compile_mb_default 4096)
  set(zul_link_mb_default 3072)
else()
  set(zul_compile_mb_default 2048)
  set(zul_link_mb_default 2048)
endif()
set(ZUL_COMPILE_MEMORY_MB ${zul_compile_mb_default} CACHE STRING
  "Memory to count per compile job (MB) when bounding the jobs by memory; 0: no bound")
set(ZUL_LINK_MEMORY_MB ${zul_link_mb_default} CACHE STRING
  "Memory to count per link job (MB) when bounding the jobs by memory; 0: no bound")
# What another build beside this one takes (scripts/test builds the
# sanitizer tree beside the plain one): taken from the memory before
# dividing it into jobs.
set(ZUL_BUILD_MEMORY_RESERVED_MB 0 CACHE STRING
  "Memory another build beside this one takes (MB), left out of the bound's memory")
# zul_build_memory_mb(<var>): the memory a build may use, in MB: the physical
# memory or the control group's limit (cgroup v2 memory.max, v1
# memory.limit_in_bytes), whichever is smaller.
function(zul_build_memory_mb var)
  cmake_host_system_information(RESULT mb QUERY TOTAL_PHYSICAL_MEMORY)
  set(limits)
  if(EXISTS /proc/self/cgroup)
    file(STRINGS /proc/self/cgroup groups)
    foreach(line IN LISTS groups)
      if(line MATCHES "^0::(.*)$")
        list(APPEND limits "/sys/fs/cgroup${CMAKE_MATCH_1}/memory.max")
      elseif(line MATCHES "^[0-9]+:([^:]*,)?memory(,[^:]*)?:(.*)$")
        list(APPEND limits "/sys/fs/cgroup/memory${CMAKE_MATCH_3}/memory.limit_in_bytes")
      endif()
    endforeach()
  endif()
  list(APPEND limits /sys/fs/cgroup/memory.max /sys/fs/cgroup/memory/memory.limit_in_bytes)
  foreach(limit IN LISTS limits)
    if(EXISTS "${limit}")
      file(STRINGS "${limit}" bytes LIMIT_COUNT 1)
      # "max" or a huge number: no limit. Bytes to MB without overflowing
      # CMake's 64-bit arithmetic.
      if(bytes MATCHES "^[0-9]+$" AND NOT bytes MATCHES "^[0-9]{16,}$")
        math(EXPR limit_mb "${bytes} / 1048576")
        if(limit_mb GREATER 0 AND limit_mb LESS mb)
          set(mb ${limit_mb})
        endif()
      endif()
    endif()
  endforeach()
  set(${var} ${mb} PARENT_SCOPE)
endfunction()
if(CMAKE_GENERATOR MATCHES "Ninja" AND (ZUL_COMPILE_MEMORY_MB GREATER 0 OR ZUL_LINK_MEMORY_MB GREATER 0))
  zul_build_memory_mb(zul_memory_mb)
  if(ZUL_BUILD_MEMORY_RESERVED_MB GREATER 0)
    math(EXPR zul_memory_mb "${zul_memory_mb} - ${ZUL_BUILD_MEMORY_RESERVED_MB}")
  endif()
  foreach(kind IN ITEMS COMPILE LINK)
    if(ZUL_${kind}_MEMORY_MB GREATER 0)
      string(TOLOWER ${kind} pool)
      math(EXPR zul_jobs "${zul_memory_mb} / ${ZUL_${kind}_MEMORY_MB}")
      if(zul_jobs LESS 1)
        set(zul_jobs 1)
      endif()
      set_property(GLOBAL APPEND PROPERTY JOB_POOLS zul_${pool}=${zul_jobs})
      set(CMAKE_JOB_POOL_${kind} zul_${pool})
      message(STATUS "Build memory ${zul_memory_mb} MB: at most ${zul_jobs} ${pool} jobs at once")
    endif()
  endforeach()
endif()

if(ZUL_GCC_GC)
  add_compile_options(
    "$<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-expand=100;--param=ggc-min-heapsize=524288>"
    "$<$<COMPILE_LANG_AND_ID:C,GNU>:--param=ggc-min-expand=100;--param=ggc-min-heapsize=524288>")
endif()

set(zul_linker "")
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
      set(zul_linker ${linker})
      break()
    endif()
  endforeach()
endif()
# The threads of one lld link. lld starts one per core it may run on, which
# pays for one large link with the machine otherwise idle, but the trees
# that scripts/test builds link hundreds of programs with the build's other
# jobs: there the threads only wait on each other and cost CPU. With one
# thread the plain tree's links, each run twice, took 96 CPU-s instead of 110 on two cores
# (-13 %; a sample of them 12.0 instead of 20.4 on five; docs/performance.md,
# "What CI costs"); the programs are the same.
set(ZUL_LINK_THREADS "auto" CACHE STRING
  "Threads of one lld link: auto (1 in the CI build type and sanitizer builds, lld's default otherwise), default, or a number")
if(zul_linker STREQUAL "lld" AND NOT ZUL_LINK_THREADS STREQUAL "default")
  set(zul_link_threads ${ZUL_LINK_THREADS})
  if(zul_link_threads STREQUAL "auto")
    set(zul_link_threads)
    if(CMAKE_BUILD_TYPE STREQUAL "CI" OR ZUL_SANITIZE)
      set(zul_link_threads 1)
    endif()
  endif()
  if(zul_link_threads)
    add_link_options(-Wl,--threads=${zul_link_threads})
  endif()
endif()

# The headers a test program precompiles (ZUL_TEST_PCH).
set(ZUL_TEST_PCH_HEADERS
  <gtest/gtest.h> <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <map>
  <memory> <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility>
  <variant> <vector>)

# The test programs' own code in an ASan and UBSan build: the code under
# test (the libraries, the programs the tests start) is instrumented; the
# test programs that read peer input (label "peer-input") are instrumented
# whole, while the others' own sources are compiled without the sanitizers
# (they still run on the sanitizer's runtime and allocator, so a fault the
# code under test makes is caught all the same). Their test bodies and the
# templates they instantiate were most of the instrumented build's compile
# time, and an overflow in a test's own buffers is not a fault of the
# product. ZUL_SANITIZE_TEST_CODE=ON instruments them too.
option(ZUL_SANITIZE_TEST_CODE "In an ASan/UBSan build, instrument the own code of the test programs that read no peer input" OFF)
set(ZUL_TEST_CODE_UNSANITIZED OFF)
if(ZUL_SANITIZE AND NOT ZUL_SANITIZE MATCHES "thread|memory" AND NOT ZUL_BUILD_FUZZERS AND NOT ZUL_SANITIZE_TEST_CODE)
  set(ZUL_TEST_CODE_UNSANITIZED ON)
endif()

# The test programs' shared precompiled header (ZUL_TEST_PCH with GCC): its
# owner is a program of one empty function, created here in the top-level
# folder so that it is compiled with the same options as every test program
# (the folders below add none of their own), and linked like them. With
# ZUL_TEST_CODE_UNSANITIZED a second owner, zul_test_pch_plain, holds it
# without the sanitizers for the test programs compiled so.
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
  set(zul_test_pch_owners zul_test_pch)
  if(ZUL_TEST_CODE_UNSANITIZED)
    list(APPEND zul_test_pch_owners zul_test_pch_plain)
  endif()
  foreach(owner ${zul_test_pch_owners})
    add_executable(${owner} ${CMAKE_BINARY_DIR}/zul_test_pch.cc ${CMAKE_BINARY_DIR}/zul_test_pch_c.c)
    target_compile_options(${owner} PRIVATE ${ZUL_WARNINGS} ${ZUL_TEST_OPT} -pthread)
    if(owner STREQUAL "zul_test_pch_plain")
      target_compile_options(${owner} PRIVATE -fno-sanitize=all)
    endif()
    target_link_libraries(${owner} PRIVATE GTest::gtest)
    foreach(header ${ZUL_TEST_PCH_HEADERS})
      string(REPLACE ">" "$<ANGLE-R>" header "${header}")
      target_precompile_headers(${owner} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
    endforeach()
    target_precompile_headers(${owner} PRIVATE "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
  endforeach()
endif()


# The headers the libraries and programs precompile (ZUL_LIB_PCH), and
# those the gtkmm libraries add: each is parsed by most of the batches of its
# set.
set(ZUL_LIB_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <thread> <unordered_map> <utility> <variant> <vector>
  <glib.h> <glib-object.h> <gio/gio.h> <fmt/format.h>)
set(ZUL_LIB_PCH_GTKMM_HEADERS
  <gtkmm/box.h> <gtkmm/button.h> <gtkmm/label.h> <gtkmm/window.h> <gtkmm/scrolledwindow.h>
  <gtkmm/overlay.h> <gtkmm/singleselection.h> <gtkmm/image.h> <gtkmm/stack.h> <glibmm/main.h>)

# zul_lib_pch_closure(<target> <var>): the compile definitions that <target>
# has and gets from every target it links, through any chain of links, as
# far as they are seen from the top-level folder (imported targets of other
# folders are not).
function(zul_lib_pch_closure target var)
  set(todo ${target})
  set(seen)
  set(defs)
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      list(APPEND todo ${aliased})
      continue()
    endif()
    set(props INTERFACE_COMPILE_DEFINITIONS INTERFACE_LINK_LIBRARIES)
    get_target_property(imported ${t} IMPORTED)
    if(NOT imported)
      list(APPEND props LINK_LIBRARIES)
    endif()
    if(t STREQUAL target)
      list(APPEND props COMPILE_DEFINITIONS)
    endif()
    foreach(prop ${props})
      get_target_property(v ${t} ${prop})
      if(NOT v)
        continue()
      elseif(prop MATCHES "DEFINITIONS")
        list(APPEND defs ${v})
      else()
        foreach(l ${v})
          string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
          if(TARGET ${l})
            list(APPEND todo ${l})
          endif()
        endforeach()
      endif()
    endforeach()
  endwhile()
  set(${var} "${defs}" PARENT_SCOPE)
endfunction()

# zul_lib_pch_apply(): gives the libraries and programs defined so far in
# the tree the precompiled header of their set (ZUL_LIB_PCH). Called once at
# the end of the top-level CMakeLists.txt.
function(zul_lib_pch_apply)
  if(NOT ZUL_LIB_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  find_package(fmt REQUIRED)
  find_package(Threads REQUIRED)
  pkg_check_modules(ZUL_LIB_PCH_GIO REQUIRED IMPORTED_TARGET glib-2.0 gobject-2.0 gio-2.0)
  get_property(top_opts DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
  set(targets)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    get_property(here DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND dirs ${sub})
    list(APPEND targets ${here})
  endwhile()
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set(kind pie)
    elseif(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$")
      set(kind pic)
    else()
      continue()
    endif()
    get_target_property(pch ${t} PRECOMPILE_HEADERS)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(own_defs ${t} COMPILE_DEFINITIONS)
    get_target_property(own_opts ${t} COMPILE_OPTIONS)
    # What every target has from the top-level folder (the sanitizer's
    # options) the owner has too.
    if(own_opts)
      list(REMOVE_ITEM own_opts ${top_opts})
    endif()
    get_target_property(sources ${t} SOURCES)
    get_target_property(source_dir ${t} SOURCE_DIR)
    if(pch OR reuse OR "${own_defs}" MATCHES "G_LOG_DOMAIN"
        OR "${own_opts}" MATCHES "(^|;)(-O|-g|-m|-f(no-)?sanitize)")
      continue()
    endif()
    set(cxx)
    set(c)
    foreach(src ${sources})
      if(src MATCHES "\\.(cc|cpp|cxx)$")
        list(APPEND cxx ${src})
      elseif(src MATCHES "\\.c$")
        list(APPEND c ${src})
      endif()
    endforeach()
    if(NOT cxx)
      continue()
    endif()
    zul_lib_pch_closure(${t} defs)
    if(NOT "${defs}" MATCHES "(^|;)FMT_SHARED(;|$)" OR "${defs}" MATCHES "G_LOG_DOMAIN")
      continue()
    endif()
    # The gtkmm header set for targets whose own sources include gtkmm.
    set(family ${kind})
    foreach(src ${cxx})
      get_filename_component(path ${src} ABSOLUTE BASE_DIR ${source_dir})
      if(EXISTS ${path})
        file(STRINGS ${path} gtkmm REGEX "^#[ \t]*include[ \t]*<gtkmm/" LIMIT_COUNT 1)
        if(gtkmm)
          set(family ${kind}_gtkmm)
          break()
        endif()
      endif()
    endforeach()
    # Sources with options of their own (vector kernels) parse their own
    # headers; C sources have no precompiled header.
    foreach(src ${cxx})
      get_source_file_property(src_opts ${src} TARGET_DIRECTORY ${t} COMPILE_OPTIONS)
      if(src_opts)
        set_property(SOURCE ${src} TARGET_DIRECTORY ${t} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
    if(c)
      set_property(SOURCE ${c} TARGET_DIRECTORY ${t} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
    endif()
    list(APPEND zul_lib_pch_${family} ${t})
  endforeach()
  # The gtkmm header takes about 9 CPU-s to build and saves 2-3 per unit:
  # a set of fewer than four targets takes the plain header instead.
  foreach(kind pic pie)
    list(LENGTH zul_lib_pch_${kind}_gtkmm count)
    if(count LESS 4)
      list(APPEND zul_lib_pch_${kind} ${zul_lib_pch_${kind}_gtkmm})
      set(zul_lib_pch_${kind}_gtkmm)
    endif()
  endforeach()
  foreach(family pic pic_gtkmm pie pie_gtkmm)
    if(NOT zul_lib_pch_${family})
      continue()
    endif()
    set(owner zul_lib_pch_${family})
    set(src ${CMAKE_BINARY_DIR}/${owner}.cc)
    if(family MATCHES "^pie")
      file(CONFIGURE OUTPUT ${src}
        CONTENT "// Owner of the programs' precompiled header.\nint main() { return 0; }\n")
      add_executable(${owner} ${src})
    else()
      file(CONFIGURE OUTPUT ${src}
        CONTENT "// Owner of the libraries' precompiled header.\nint ${owner}() { return 0; }\n")
      add_library(${owner} STATIC ${src})
    endif()
    target_link_libraries(${owner} PRIVATE fmt::fmt Threads::Threads PkgConfig::ZUL_LIB_PCH_GIO)
    set(headers ${ZUL_LIB_PCH_HEADERS})
    if(family MATCHES "gtkmm")
      pkg_check_modules(ZUL_LIB_PCH_GTKMM REQUIRED IMPORTED_TARGET gtkmm-4.0)
      target_link_libraries(${owner} PRIVATE PkgConfig::ZUL_LIB_PCH_GTKMM)
      list(APPEND headers ${ZUL_LIB_PCH_GTKMM_HEADERS})
    endif()
    foreach(header ${headers})
      string(REPLACE ">" "$<ANGLE-R>" header "${header}")
      target_precompile_headers(${owner} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
    endforeach()
    foreach(t ${zul_lib_pch_${family}})
      # -pthread defines _REENTRANT, which the header tests: as the owner
      # (GLib's and gtkmm's options) and nearly every user has it.
      target_compile_options(${t} PRIVATE -pthread)
      target_precompile_headers(${t} REUSE_FROM ${owner})
    endforeach()
  endforeach()
endfunction()
