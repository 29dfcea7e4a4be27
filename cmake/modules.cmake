# zumro_bed_test(<target> <sources>...)
#
# A test program whose cases share one Swift bed (tests/testbed/swift_bed.h):
# registered with ctest as one test, because per-case discovery would run
# every case in a process of its own and start Swift for each. Two such
# programs may run at the same time.
function(zumro_bed_test target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE zumro_testbed GTest::gmock GTest::gtest_main)
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES TIMEOUT 600)
endfunction()

# zumro_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds the library zumro_<name> from every .cc file in the current folder
# except the tests, one test program zumro_<name>_test from the *_test.cc
# files, registered with ctest case by case, and, when there are
# *_bed_test.cc files, one program zumro_<name>_bed_test from them that
# shares a Swift bed among its cases. A module's fakes for other modules'
# tests (fake_*.cc) are part of its library, unless they need more than the
# library does (FAKE_DEPS, such as the test bed): then they form the library
# zumro_<name>_fakes, so that the program never links what only tests use. A module's dependencies are
# declared here and nowhere else.
function(zumro_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;FAKE_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB bed_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bed_test.cc)
  set(fake_sources "")
  if(ARG_FAKE_DEPS)
    file(GLOB fake_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fake_*.cc)
    if(fake_sources AND test_sources)
      list(REMOVE_ITEM fake_sources ${test_sources})
    endif()
  endif()
  set(lib_sources ${all_sources})
  if(fake_sources)
    list(REMOVE_ITEM lib_sources ${fake_sources})
  endif()
  if(test_sources)
    list(REMOVE_ITEM lib_sources ${test_sources})
  endif()
  if(bed_sources)
    list(REMOVE_ITEM test_sources ${bed_sources})
  endif()
  set(target zumro_${name})
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(fake_sources)
    add_library(${target}_fakes STATIC ${fake_sources})
    target_link_libraries(${target}_fakes PUBLIC ${target} ${ARG_FAKE_DEPS})
    list(APPEND ARG_TEST_DEPS ${target}_fakes)
  endif()
  if(test_sources)
    add_executable(${target}_test ${test_sources})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}_test DISCOVERY_TIMEOUT 30
                         PROPERTIES TIMEOUT 120)
  endif()
  if(bed_sources)
    zumro_bed_test(${target}_bed_test ${bed_sources})
    target_link_libraries(${target}_bed_test PRIVATE ${target} ${ARG_TEST_DEPS})
  endif()
endfunction()
