# Test helpers shared by every folder under tests/.
if(HEADUNIT_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Off, every headunit_add_gtest is an executable of its own, as
# OWN_EXECUTABLE makes it (for comparing the two; CI builds them merged).
option(HEADUNIT_MERGE_GTESTS "Build each folder's GoogleTest sources as shared executables" ON)
# Two tests of one shared executable that define the same class or inline
# function outside an anonymous namespace, differently, link without a word
# (the linker keeps one weak definition): after each link of a shared
# executable, tools/testing/odr_check.py looks for names defined in two of
# its sources.
option(HEADUNIT_ODR_CHECK "Check each shared test executable for names two of its sources define" ON)
# Which executable holds which test (headunit_add_gtest), written anew at
# every configure.
file(WRITE ${PROJECT_BINARY_DIR}/gtest_executables.txt "")

# headunit_tsan_needs(<targets...>)
# The ThreadSanitizer flavour (build-tsan/) builds only the target
# headunit_tsan and runs only the tests labelled tsan; a test labelled tsan
# names here what it needs built (programs it starts, plug-ins it loads).
# A gtest executable labelled tsan is added by headunit_add_gtest itself.
function(headunit_tsan_needs)
  set_property(GLOBAL APPEND PROPERTY HEADUNIT_TSAN_TARGETS ${ARGN})
endfunction()

# Which flavour runs a test in CI (scripts/test.sh): each test runs once, in
# the flavour where it tells most. By default that is the ASan/UBSan flavour
# (build-asan/): every GoogleTest, end-to-end, fuzz-replay and plain test,
# whoever adds it, with nothing to say. A test that needs an unsanitized build
# (valgrind's tools, the ELF and export checks of what the linker made, a
# benchmark's smoke run, anything that cannot run under AddressSanitizer)
# carries the label release: the keyword RELEASE of headunit_add_gtest and
# headunit_add_e2e_test, or headunit_release_test() for a test added with
# add_test. CI's release step builds only the target headunit_release (the
# programs, libraries and plug-ins, the tools and simulated peers, and the
# test executables of the tests labelled release) and runs only the tests
# labelled release; the asan step runs every test but those. The tests
# labelled tsan run in the ThreadSanitizer flavour as well.
# tools/testing/ci_flavours.py lists what each CI step runs.

# headunit_release_test(<tests...> [NEEDS <targets...>])
# Labels tests added with add_test release (see above). NEEDS names what they
# run that the release step would not build otherwise: a GoogleTest source
# set of headunit_add_gtest (the executable that holds it is built; in the
# release flavour it holds only such sets, so that the step does not build
# the whole folder's tests), or any other target.
function(headunit_release_test)
  cmake_parse_arguments(ARG "" "" "NEEDS" ${ARGN})
  foreach(test IN LISTS ARG_UNPARSED_ARGUMENTS)
    set_property(TEST ${test} APPEND PROPERTY LABELS release)
  endforeach()
  # Resolved once the folder's tests are merged (the source set may be added
  # further down) and once the whole project has been read.
  set_property(GLOBAL APPEND PROPERTY HEADUNIT_RELEASE_NEEDS ${ARG_NEEDS})
endfunction()

# headunit_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#                    [TIMEOUT <seconds>] [NAMESPACE] [OWN_EXECUTABLE] [RELEASE])
# GoogleTest sources whose tests CTest lists one by one, each run in a
# process of its own. With the label tsan they also run in the
# ThreadSanitizer flavour. With NAMESPACE each test (and the listing) runs
# through tools/testing/in_namespace.sh: its own network, /tmp and /dev/shm,
# for code that uses fixed ports, paths or shared-memory names.
#
# The tests of one folder share executables: <name> is an object library that
# only carries the sources and settings (target_compile_options,
# target_compile_definitions, target_include_directories,
# target_link_libraries, add_dependencies on it all apply). Once the folder's
# CMakeLists.txt has been read, the tests whose compile options, link
# options, labels, time-out, namespace and object libraries agree are built
# as one executable, <folder>_tests[_<n>], in unity batches: each
# one-source test executable used to parse GoogleTest, Poco and the
# project's headers alone (docs/build-and-test-times.md). Their include
# directories, definitions (a name defined differently starts a new
# executable), libraries and dependencies are joined. The executable that
# holds a test is the test's property HEADUNIT_GTEST_EXECUTABLE (a test that
# runs some of them under another tool names it
# $<TARGET_FILE:$<TARGET_PROPERTY:<name>,HEADUNIT_GTEST_EXECUTABLE>>) and is
# listed in the build folder's gtest_executables.txt.
# OWN_EXECUTABLE keeps <name> an executable of its own, for sources that
# must not share a program: their own main(), functions they interpose
# (pthread, malloc), static state or threads that would reach the other
# tests; say why beside the call.
# RELEASE: the tests need an unsanitized build (label release, see above);
# the ASan/UBSan flavour leaves them out.
function(headunit_add_gtest name)
  cmake_parse_arguments(ARG "NAMESPACE;OWN_EXECUTABLE;RELEASE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(libs ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(ARG_RELEASE)
    if(HEADUNIT_SANITIZE)
      # Left out, but still a target, so that the folder's settings on it
      # apply to nothing rather than fail.
      add_library(${name} OBJECT EXCLUDE_FROM_ALL ${ARG_SOURCES})
      target_link_libraries(${name} PRIVATE ${libs})
      return()
    endif()
    list(APPEND ARG_LABELS release)
  endif()
  if(ARG_OWN_EXECUTABLE OR NOT HEADUNIT_MERGE_GTESTS)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${libs})
    headunit_unoptimised_test_code(${name})
    set_target_properties(${name} PROPERTIES HEADUNIT_GTEST_EXECUTABLE ${name})
    if(ARG_RELEASE)
      set_property(GLOBAL APPEND PROPERTY HEADUNIT_RELEASE_TARGETS ${name})
    endif()
    headunit_register_gtest_executable(${name} "${ARG_LABELS}" ${ARG_TIMEOUT} "${ARG_NAMESPACE}")
    file(APPEND ${PROJECT_BINARY_DIR}/gtest_executables.txt "${name} ${name}\n")
    return()
  endif()
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${libs})
  set_target_properties(${name} PROPERTIES
    HEADUNIT_GTEST_LABELS "${ARG_LABELS}"
    HEADUNIT_GTEST_TIMEOUT ${ARG_TIMEOUT}
    HEADUNIT_GTEST_NAMESPACE "${ARG_NAMESPACE}")
  set_property(DIRECTORY APPEND PROPERTY HEADUNIT_GTEST_MEMBERS ${name})
  get_property(merge_deferred DIRECTORY PROPERTY HEADUNIT_GTEST_MERGE_DEFERRED)
  if(NOT merge_deferred)
    set_property(DIRECTORY PROPERTY HEADUNIT_GTEST_MERGE_DEFERRED ON)
    cmake_language(DEFER CALL headunit_merge_folder_gtests)
  endif()
endfunction()

# The tests' own code is compiled without optimisation in the normal build
# as well: a test executable then compiles in about half the CPU time and
# runs as long (the tests wait more than they compute), while the code under
# test, in the libraries it links, stays as it ships. The ASan/UBSan
# flavour is unoptimised as a whole; the ThreadSanitizer flavour compiles
# everything under tests/ so (tests/CMakeLists.txt).
function(headunit_unoptimised_test_code exe)
  if(NOT HEADUNIT_SANITIZE AND NOT HEADUNIT_TSAN)
    target_compile_options(${exe} PRIVATE -O0)
  endif()
endfunction()

# Lists the tests of a GoogleTest executable in CTest, with their time-out,
# labels and namespace; those labelled tsan join the ThreadSanitizer build.
# headunit_scale_timeout(<variable>): the CTest time-out in <variable> times
# HEADUNIT_TEST_TIME_SCALE of the configuring environment (a number such as
# 3 or 2.5; 1 when unset or unusable), the factor the tests' own bounds take
# at run time (tests/support). scripts/build.sh configures at every build,
# so the factor set for a whole run (.ci/run) reaches both.
function(headunit_scale_timeout variable)
  set(scale "$ENV{HEADUNIT_TEST_TIME_SCALE}")
  if(scale MATCHES "^([0-9]+)(\\.([0-9]))?[0-9]*$")
    set(tenths "${CMAKE_MATCH_1}0")
    if(CMAKE_MATCH_3)
      math(EXPR tenths "${tenths} + ${CMAKE_MATCH_3}")
    endif()
    if(tenths GREATER 0)
      math(EXPR scaled "(${${variable}} * ${tenths} + 9) / 10")
      set(${variable} ${scaled} PARENT_SCOPE)
    endif()
  endif()
endfunction()

function(headunit_register_gtest_executable exe labels timeout in_namespace)
  headunit_scale_timeout(timeout)
  if(in_namespace)
    # CTest runs a test's command, and gtest_discover_tests its listing,
    # through the target's emulator.
    set_target_properties(${exe} PROPERTIES
      CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tools/testing/in_namespace.sh)
  endif()
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${timeout})
  # Labels are set by a script CTest reads after the discovered tests:
  # gtest_discover_tests flattens its PROPERTIES, so a second label would
  # become a property name of its own and be lost.
  if(labels)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake)
    file(WRITE ${labels_file}
         "foreach(test IN LISTS ${exe}_TESTS)\n"
         "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\")\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
  if("tsan" IN_LIST labels)
    headunit_tsan_needs(${exe})
  endif()
endfunction()

# A shared test executable's sources are cut into unity batches at the
# points that even out the batches' bytes (headunit_balance_unity_batches),
# and into batches enough for at most HEADUNIT_UNITY_TEST_BATCH_BYTES each:
# the iAP tests' batches of eight sources took up to 25 s to compile, and
# at this bound the longest took 16 s. Every batch more parses its headers
# once more: the bound costs about 5% of the sanitizer flavour's test
# compilations (docs/build-and-test-times.md). 0 leaves only the count.
set(HEADUNIT_UNITY_TEST_BATCH_BYTES 100000 CACHE STRING
    "Bytes of test sources at most per unity batch of a shared test executable (0: no bound)")

# Run at the end of a folder that added tests with headunit_add_gtest: builds
# the folder's test executables from the tests' object libraries.
function(headunit_merge_folder_gtests)
  get_property(members DIRECTORY PROPERTY HEADUNIT_GTEST_MEMBERS)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^tests/" "" folder "${folder}")
  string(TOLOWER "${folder}" folder)
  string(MAKE_C_IDENTIFIER "${folder}" folder)
  set(groups "")
  get_property(release_needs GLOBAL PROPERTY HEADUNIT_RELEASE_NEEDS)
  foreach(member IN LISTS members)
    # Only the release flavour's executables are cut along these lines; the
    # sanitizer flavours keep theirs as they are.
    if(member IN_LIST release_needs AND NOT HEADUNIT_SANITIZE AND NOT HEADUNIT_TSAN)
      set_property(TARGET ${member} PROPERTY HEADUNIT_GTEST_RELEASE_NEEDED ON)
    endif()
    # What must be equal for tests to share an executable. Object libraries
    # a test links are always linked whole (interposed functions, say), so
    # they are part of it too.
    set(key "")
    foreach(property COMPILE_OPTIONS COMPILE_FLAGS LINK_OPTIONS LINK_FLAGS LINK_DIRECTORIES
                     ENABLE_EXPORTS UNITY_BUILD HEADUNIT_NO_PCH
                     HEADUNIT_GTEST_LABELS HEADUNIT_GTEST_TIMEOUT HEADUNIT_GTEST_NAMESPACE
                     HEADUNIT_GTEST_RELEASE_NEEDED)
      get_target_property(value ${member} ${property})
      string(APPEND key "${property}=${value}\n")
    endforeach()
    get_target_property(member_libs ${member} LINK_LIBRARIES)
    foreach(lib IN LISTS member_libs)
      if(TARGET ${lib})
        get_target_property(lib_type ${lib} TYPE)
        if(lib_type STREQUAL "OBJECT_LIBRARY")
          string(APPEND key "object ${lib}\n")
        endif()
      endif()
    endforeach()
    get_target_property(member_definitions ${member} COMPILE_DEFINITIONS)
    if(NOT member_definitions)
      set(member_definitions "")
    endif()
    # The first executable with the same key whose definitions agree.
    set(chosen "")
    foreach(group IN LISTS groups)
      if(NOT chosen STREQUAL "" OR NOT key STREQUAL "${group_${group}_key}")
        continue()
      endif()
      set(agree ON)
      foreach(definition IN LISTS member_definitions)
        string(REGEX REPLACE "=.*" "" definition_name "${definition}")
        foreach(other IN LISTS group_${group}_definitions)
          string(REGEX REPLACE "=.*" "" other_name "${other}")
          if(definition_name STREQUAL other_name AND NOT definition STREQUAL other)
            set(agree OFF)
          endif()
        endforeach()
      endforeach()
      if(agree)
        set(chosen ${group})
      endif()
    endforeach()
    if(chosen STREQUAL "")
      list(LENGTH groups chosen)
      math(EXPR chosen "${chosen} + 1")
      list(APPEND groups ${chosen})
      set(group_${chosen}_key "${key}")
      set(group_${chosen}_first ${member})
      set(group_${chosen}_members "")
      set(group_${chosen}_definitions "")
    endif()
    list(APPEND group_${chosen}_members ${member})
    list(APPEND group_${chosen}_definitions ${member_definitions})
    list(REMOVE_DUPLICATES group_${chosen}_definitions)
  endforeach()

  foreach(group IN LISTS groups)
    if(group EQUAL 1)
      set(exe ${folder}_tests)
    else()
      set(exe ${folder}_tests_${group})
    endif()
    set(sources "")
    set(libs "")
    set(includes "")
    set(dependencies "")
    foreach(member IN LISTS group_${group}_members)
      foreach(property SOURCES LINK_LIBRARIES INCLUDE_DIRECTORIES MANUALLY_ADDED_DEPENDENCIES)
        get_target_property(value ${member} ${property})
        if(NOT value)
          set(value "")
        endif()
        set(property_${property} "${value}")
      endforeach()
      list(APPEND sources ${property_SOURCES})
      list(APPEND libs ${property_LINK_LIBRARIES})
      list(APPEND includes ${property_INCLUDE_DIRECTORIES})
      list(APPEND dependencies ${property_MANUALLY_ADDED_DEPENDENCIES})
      set_target_properties(${member} PROPERTIES HEADUNIT_GTEST_EXECUTABLE ${exe})
      file(APPEND ${PROJECT_BINARY_DIR}/gtest_executables.txt "${member} ${exe}\n")
    endforeach()
    foreach(list_name sources libs includes dependencies)
      list(REMOVE_DUPLICATES ${list_name})
    endforeach()
    add_executable(${exe} ${sources})
    headunit_balance_unity_batches(${exe} MAX_BYTES ${HEADUNIT_UNITY_TEST_BATCH_BYTES})
    if(HEADUNIT_ODR_CHECK)
      add_custom_command(TARGET ${exe} POST_BUILD
        COMMAND ${HEADUNIT_E2E_PYTHON} ${PROJECT_SOURCE_DIR}/tools/testing/odr_check.py ${exe}
                "$<TARGET_OBJECTS:${exe}>"
        COMMAND_EXPAND_LISTS VERBATIM)
    endif()
    set(first ${group_${group}_first})
    # Settings the key holds are the first member's; those joined are set
    # whole, replacing what the folder gave the new target.
    foreach(property COMPILE_OPTIONS COMPILE_FLAGS LINK_OPTIONS LINK_FLAGS LINK_DIRECTORIES
                     ENABLE_EXPORTS UNITY_BUILD HEADUNIT_NO_PCH)
      get_target_property(value ${first} ${property})
      if(value)
        set_property(TARGET ${exe} PROPERTY ${property} "${value}")
      else()
        set_property(TARGET ${exe} PROPERTY ${property})
      endif()
    endforeach()
    headunit_unoptimised_test_code(${exe})
    set_property(TARGET ${exe} PROPERTY COMPILE_DEFINITIONS "${group_${group}_definitions}")
    set_property(TARGET ${exe} PROPERTY INCLUDE_DIRECTORIES "${includes}")
    set_property(TARGET ${exe} PROPERTY LINK_LIBRARIES "${libs}")
    set_target_properties(${exe} PROPERTIES HEADUNIT_GTEST_EXECUTABLE ${exe})
    if(dependencies)
      add_dependencies(${exe} ${dependencies})
    endif()
    get_target_property(labels ${first} HEADUNIT_GTEST_LABELS)
    get_target_property(timeout ${first} HEADUNIT_GTEST_TIMEOUT)
    get_target_property(in_namespace ${first} HEADUNIT_GTEST_NAMESPACE)
    get_target_property(release_needed ${first} HEADUNIT_GTEST_RELEASE_NEEDED)
    if(release_needed OR "release" IN_LIST labels)
      set_property(GLOBAL APPEND PROPERTY HEADUNIT_RELEASE_TARGETS ${exe})
    endif()
    headunit_register_gtest_executable(${exe} "${labels}" ${timeout} "${in_namespace}")
  endforeach()
endfunction()

# The interpreter of the end-to-end scripts: the system one, which has
# python3-websockets (an interpreter found first on PATH may lack it).
find_program(HEADUNIT_E2E_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH
  DOC "python3 that runs the end-to-end scripts (needs the websockets module)")
if(NOT HEADUNIT_E2E_PYTHON)
  set(HEADUNIT_E2E_PYTHON python3 CACHE FILEPATH
    "python3 that runs the end-to-end scripts (needs the websockets module)" FORCE)
endif()

# headunit_add_e2e_test(<name> COMMAND <cmd...> [TIMEOUT <seconds>]
#                       [LABELS <labels...>] [RELEASE [NEEDS <targets...>]])
# A test that starts real processes. It runs in private network and mount
# namespaces with its own /tmp, so that fixed ports and fixed /tmp paths never
# collide with other tests or with the machine's own services. With the label
# tsan it also runs in the ThreadSanitizer flavour; name the programs it
# starts with headunit_tsan_needs(). RELEASE: it cannot run against the
# sanitized programs (label release, see above; NEEDS as for
# headunit_release_test); the ASan/UBSan flavour lists it as disabled.
function(headunit_add_e2e_test name)
  cmake_parse_arguments(ARG "RELEASE" "TIMEOUT" "COMMAND;LABELS;NEEDS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 180)
  endif()
  if(ARG_RELEASE)
    list(APPEND ARG_LABELS release)
  endif()
  add_test(NAME ${name}
           COMMAND ${PROJECT_SOURCE_DIR}/tools/testing/in_namespace.sh ${ARG_COMMAND})
  set(labels e2e ${ARG_LABELS})
  headunit_scale_timeout(ARG_TIMEOUT)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}"
    ENVIRONMENT "HEADUNIT_BUILD_DIR=${PROJECT_BINARY_DIR};HEADUNIT_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_RELEASE AND HEADUNIT_SANITIZE)
    # Listed, not run, so that the folder's settings on it still apply.
    set_tests_properties(${name} PROPERTIES DISABLED ON)
  endif()
  if(ARG_NEEDS)
    set_property(GLOBAL APPEND PROPERTY HEADUNIT_RELEASE_NEEDS ${ARG_NEEDS})
  endif()
endfunction()

# headunit_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>]
#                     [REPLAY_TEST <test name>] [TIMEOUT <seconds>]
#                     [LABELS <labels...>] [E2E])
# A fuzz target: sources that define LLVMFuzzerTestOneInput and
# headunit::fuzz::ReplayCorpus() (tests/support/fuzz/fuzz_target.h). Its seed
# inputs are the files of <name>_seeds/ beside the CMakeLists.txt that adds
# it. In the fuzz flavour (HEADUNIT_FUZZ, scripts/fuzz.sh) it is a libFuzzer
# program, listed with its seed folder in fuzz_targets.txt of the build
# folder. Otherwise it takes its main() from the replay driver
# (tests/support/fuzz), and REPLAY_TEST names the test that runs the driver's
# mutation loop over the seed folder; with E2E that test runs in private
# namespaces (headunit_add_e2e_test), for code that reaches fixed ports or
# /tmp paths. The driver is linked by target name, so the folder that defines
# it may be read after the folders that use it.
function(headunit_add_fuzzer name)
  cmake_parse_arguments(ARG "E2E" "REPLAY_TEST;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${name}_seeds)
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "fuzz target ${name} has no seed folder ${seeds}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  # Its replay runs in the ASan/UBSan flavour; CI's release step leaves it out.
  set_target_properties(${name} PROPERTIES HEADUNIT_FUZZ_TARGET ON)
  if(HEADUNIT_FUZZ)
    target_link_libraries(${name} PRIVATE headunit_fuzz_target)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # One line per target: name, program, seed folder, whether it needs
    # private namespaces.
    set(in_namespace 0)
    if(ARG_E2E)
      set(in_namespace 1)
    endif()
    set_property(GLOBAL APPEND PROPERTY HEADUNIT_FUZZ_TARGETS
                 "${name} $<TARGET_FILE:${name}> ${seeds} ${in_namespace}")
    return()
  endif()
  target_link_libraries(${name} PRIVATE headunit_fuzz_driver)
  if(NOT ARG_REPLAY_TEST)
    return()
  endif()
  if(ARG_E2E)
    headunit_add_e2e_test(${ARG_REPLAY_TEST} COMMAND $<TARGET_FILE:${name}> ${seeds} TIMEOUT ${ARG_TIMEOUT})
  else()
    add_test(NAME ${ARG_REPLAY_TEST} COMMAND ${name} ${seeds})
    headunit_scale_timeout(ARG_TIMEOUT)
    set_tests_properties(${ARG_REPLAY_TEST} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_LABELS)
    set_property(TEST ${ARG_REPLAY_TEST} APPEND PROPERTY LABELS ${ARG_LABELS})
  endif()
endfunction()

# Called once the whole project has been read: the target headunit_release,
# what CI's release step builds. Every program, shared library and plug-in
# that the default build makes outside tests/ (the deliverables, the tools,
# simulated peers and benchmarks), the plug-ins and libraries under tests/
# (the ELF checks read the test plug-ins), the benchmarks under tests/ (built,
# not run), and what the tests labelled release run (their GoogleTest
# executables, the targets they name with NEEDS); not the other test programs
# under tests/ and the fuzz targets, whose tests run in the ASan/UBSan flavour. Being worked out here rather than listed, it takes in
# what other folders add without an edit.
function(headunit_add_release_target)
  set(folders ${PROJECT_SOURCE_DIR})
  set(chosen "")
  while(folders)
    list(POP_FRONT folders folder)
    get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${children})
    get_property(folder_excluded DIRECTORY ${folder} PROPERTY EXCLUDE_FROM_ALL)
    if(folder_excluded)
      continue()
    endif()
    string(FIND "${folder}/" "${PROJECT_SOURCE_DIR}/tests/" under_tests)
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      # Benchmarks under tests/ are built (not run), so that one whose
      # figures are recorded still compiles when the code it measures moves.
      set(benchmark OFF)
      if(type STREQUAL "EXECUTABLE")
        get_target_property(links ${target} LINK_LIBRARIES)
        if("benchmark::benchmark" IN_LIST links OR "benchmark::benchmark_main" IN_LIST links)
          set(benchmark ON)
        endif()
      endif()
      if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$"
         OR (under_tests EQUAL 0 AND type STREQUAL "EXECUTABLE" AND NOT benchmark))
        continue()
      endif()
      get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
      get_target_property(gtest_executable ${target} HEADUNIT_GTEST_EXECUTABLE)
      get_target_property(fuzz_target ${target} HEADUNIT_FUZZ_TARGET)
      if(excluded OR gtest_executable OR fuzz_target)
        continue()
      endif()
      list(APPEND chosen ${target})
    endforeach()
  endwhile()
  get_property(release_targets GLOBAL PROPERTY HEADUNIT_RELEASE_TARGETS)
  list(APPEND chosen ${release_targets})
  get_property(release_needs GLOBAL PROPERTY HEADUNIT_RELEASE_NEEDS)
  foreach(target IN LISTS release_needs)
    if(NOT TARGET ${target})
      message(FATAL_ERROR "headunit_release_test: NEEDS ${target}, which is no target")
    endif()
    # A GoogleTest source set: its executable was chosen when it was merged.
    get_target_property(gtest_timeout ${target} HEADUNIT_GTEST_TIMEOUT)
    if(NOT gtest_timeout)
      list(APPEND chosen ${target})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES chosen)
  add_custom_target(headunit_release)
  if(chosen)
    add_dependencies(headunit_release ${chosen})
  endif()
  # The list, for a look at what the step builds.
  list(JOIN chosen "\n" release_lines)
  file(WRITE ${PROJECT_BINARY_DIR}/release_targets.txt "${release_lines}\n")
endfunction()
