# Build-wide settings: language level, warnings, ccache and the sanitizer build.

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

# Debug information: "lines" (-g1) keeps function names and line tables,
# which is all that backtraces, sanitizer reports and valgrind's suppressions
# read, and compiles in about two thirds of the CPU time of "full" (-g, types
# and local variables as well), which a developer stepping through code in a
# debugger wants (docs/build-and-test-times.md).
set(HEADUNIT_DEBUG_INFO lines CACHE STRING "Debug information of the Debug and RelWithDebInfo builds: lines (-g1) or full (-g)")
set_property(CACHE HEADUNIT_DEBUG_INFO PROPERTY STRINGS lines full)
if(HEADUNIT_DEBUG_INFO STREQUAL "lines")
  foreach(lang C CXX)
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
elseif(NOT HEADUNIT_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "HEADUNIT_DEBUG_INFO must be lines or full, not ${HEADUNIT_DEBUG_INFO}")
endif()

# The linker: LLVM's lld links the programs and test executables in about
# half the time of the default GNU ld (docs/build-and-test-times.md); it
# keeps the plug-ins' --no-undefined and version-script checks. "default"
# leaves the compiler driver's choice.
find_program(HEADUNIT_LLD ld.lld)
if(HEADUNIT_LLD)
  set(headunit_default_linker lld)
else()
  set(headunit_default_linker default)
endif()
set(HEADUNIT_LINKER ${headunit_default_linker} CACHE STRING "Linker of every target: lld, gold, bfd or default")
set_property(CACHE HEADUNIT_LINKER PROPERTY STRINGS lld gold bfd default)
if(NOT HEADUNIT_LINKER STREQUAL "default")
  add_link_options(-fuse-ld=${HEADUNIT_LINKER})
endif()

option(HEADUNIT_BUILD_TESTS "Build the test suite and test tools" ON)
option(HEADUNIT_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(HEADUNIT_TSAN "Build with ThreadSanitizer (only the targets that tests labelled tsan need)" OFF)
option(HEADUNIT_WERROR "Treat compiler warnings as errors" OFF)
option(HEADUNIT_BENCHMARKS "Build the benchmarks (Google Benchmark)" ON)
option(HEADUNIT_FUZZ "Build the fuzz targets as libFuzzer programs, with every library they feed instrumented (clang only; scripts/fuzz.sh)" OFF)
# On by default only for the sanitizer flavours built with clang: at -O0 much
# of their compile time is parsing headers, which clang then reads lazily
# from the precompiled ones (11 to 12% off the asan build's CPU,
# docs/build-and-test-times.md). With gcc at -O2 it does not pay, and the
# fuzz flavour (-O1) is not measured. A precompiled header differs from one
# build folder to the next, so ccache shares the compilations that use one
# only within a folder.
set(headunit_default_pch OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (HEADUNIT_SANITIZE OR HEADUNIT_TSAN) AND NOT HEADUNIT_FUZZ)
  set(headunit_default_pch ON)
endif()
option(HEADUNIT_PCH "Precompile the heaviest headers (Poco, GoogleTest, the web-engine layer)" ${headunit_default_pch})

include(HeadunitUnity)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  if(HEADUNIT_PCH)
    # ccache caches a compilation that uses a precompiled header only with
    # this sloppiness; without it every such compilation would run again.
    set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  else()
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  endif()
endif()

add_compile_options(-Wall -Wextra)
if(HEADUNIT_WERROR)
  add_compile_options(-Werror)
endif()

if(HEADUNIT_SANITIZE)
  set(HEADUNIT_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${HEADUNIT_SANITIZER_FLAGS})
  add_link_options(${HEADUNIT_SANITIZER_FLAGS})
endif()

if(HEADUNIT_TSAN)
  if(HEADUNIT_SANITIZE)
    message(FATAL_ERROR "HEADUNIT_TSAN and HEADUNIT_SANITIZE cannot be combined")
  endif()
  set(HEADUNIT_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${HEADUNIT_SANITIZER_FLAGS})
  add_link_options(${HEADUNIT_SANITIZER_FLAGS})
endif()

if(HEADUNIT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "HEADUNIT_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  if(HEADUNIT_TSAN)
    message(FATAL_ERROR "HEADUNIT_FUZZ and HEADUNIT_TSAN cannot be combined")
  endif()
  # Coverage feedback from every translation unit, not only the harness:
  # libFuzzer can steer only through the branches it sees, and the decoders
  # live in the libraries. The runtime itself joins at the link of each fuzz
  # target (headunit_add_fuzzer).
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

find_package(Threads REQUIRED)
