# Test helpers shared by every folder under tests/.
if(HEADUNIT_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# headunit_tsan_needs(<targets...>)
# The ThreadSanitizer flavour (build-tsan/) builds only the target
# headunit_tsan and runs only the tests labelled tsan; a test labelled tsan
# names here what it needs built (programs it starts, plug-ins it loads).
# A gtest executable labelled tsan is added by headunit_add_gtest itself.
function(headunit_tsan_needs)
  set_property(GLOBAL APPEND PROPERTY HEADUNIT_TSAN_TARGETS ${ARGN})
endfunction()

# headunit_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#                    [TIMEOUT <seconds>] [NAMESPACE])
# One GoogleTest executable whose tests CTest lists one by one. With the label
# tsan its tests also run in the ThreadSanitizer flavour. With NAMESPACE each
# test (and the listing) runs through tools/testing/in_namespace.sh: its own
# network, /tmp and /dev/shm, for code that uses fixed ports, paths or
# shared-memory names.
function(headunit_add_gtest name)
  cmake_parse_arguments(ARG "NAMESPACE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(ARG_NAMESPACE)
    # CTest runs a test's command, and gtest_discover_tests its listing,
    # through the target's emulator.
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tools/testing/in_namespace.sh)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # Labels are set by a script CTest reads after the discovered tests:
  # gtest_discover_tests flattens its PROPERTIES, so a second label would
  # become a property name of its own and be lost.
  if(ARG_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
         "foreach(test IN LISTS ${name}_TESTS)\n"
         "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${ARG_LABELS}\")\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
  if("tsan" IN_LIST ARG_LABELS)
    headunit_tsan_needs(${name})
  endif()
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
#                       [LABELS <labels...>])
# A test that starts real processes. It runs in private network and mount
# namespaces with its own /tmp, so that fixed ports and fixed /tmp paths never
# collide with other tests or with the machine's own services. With the label
# tsan it also runs in the ThreadSanitizer flavour; name the programs it
# starts with headunit_tsan_needs().
function(headunit_add_e2e_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 180)
  endif()
  add_test(NAME ${name}
           COMMAND ${PROJECT_SOURCE_DIR}/tools/testing/in_namespace.sh ${ARG_COMMAND})
  set(labels e2e ${ARG_LABELS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}"
    ENVIRONMENT "HEADUNIT_BUILD_DIR=${PROJECT_BINARY_DIR};HEADUNIT_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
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
    set_tests_properties(${ARG_REPLAY_TEST} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_LABELS)
    set_property(TEST ${ARG_REPLAY_TEST} APPEND PROPERTY LABELS ${ARG_LABELS})
  endif()
endfunction()
