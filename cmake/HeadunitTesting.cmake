# Test helpers shared by every folder under tests/.
if(HEADUNIT_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# headunit_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#                    [TIMEOUT <seconds>])
# One GoogleTest executable whose tests CTest lists one by one.
function(headunit_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# headunit_add_e2e_test(<name> COMMAND <cmd...> [TIMEOUT <seconds>])
# A test that starts real processes. It runs in private network and mount
# namespaces with its own /tmp, so that fixed ports and fixed /tmp paths never
# collide with other tests or with the machine's own services.
function(headunit_add_e2e_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 180)
  endif()
  add_test(NAME ${name}
           COMMAND ${PROJECT_SOURCE_DIR}/tools/testing/in_namespace.sh ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS e2e
    ENVIRONMENT "HEADUNIT_BUILD_DIR=${PROJECT_BINARY_DIR};HEADUNIT_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
