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

# zumro_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...]
#              [LIGHT <file>...] [LIGHT_ALL [ENGINE <file>...]])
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
#
# The program is the executable and the engine module it loads (see
# src/CMakeLists.txt). The files named by LIGHT (with LIGHT_ALL every one
# but those named by ENGINE) are the executable's: what the commands that only talk to a running
# instance need, and nothing that needs the network stack, the keyring or the
# desktop toolkit; the module's other files are the engine's. Each file is
# compiled once, into an object library of its part (zumro_<name>_light or
# zumro_<name>_engine), which the module's static library for the tests is
# made of as well.
function(zumro_module name)
  cmake_parse_arguments(ARG "LIGHT_ALL" "" "DEPS;TEST_DEPS;FAKE_DEPS;LIGHT;ENGINE" ${ARGN})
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
    # The fakes of a module without FAKE_DEPS are in its library for the
    # tests, never in the program.
    set(light "")
    set(engine "")
    set(fakes "")
    foreach(src ${lib_sources})
      get_filename_component(file ${src} NAME)
      if(file MATCHES "^fake_")
        list(APPEND fakes ${src})
      elseif((ARG_LIGHT_ALL AND NOT file IN_LIST ARG_ENGINE) OR file IN_LIST ARG_LIGHT)
        list(APPEND light ${src})
      else()
        list(APPEND engine ${src})
      endif()
    endforeach()
    set(objects "")
    foreach(part light engine fakes)
      if(${part})
        add_library(${target}_${part} OBJECT ${${part}})
        target_include_directories(${target}_${part} PUBLIC ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(${target}_${part} PUBLIC ${ARG_DEPS})
        list(APPEND objects $<TARGET_OBJECTS:${target}_${part}>)
        if(NOT part STREQUAL "fakes")
          set_property(GLOBAL APPEND PROPERTY ZUMRO_PROGRAM_${part} ${target}_${part})
          # The part's libraries from outside (our own modules' objects are
          # in the program already).
          foreach(dep ${ARG_DEPS})
            if(NOT dep MATCHES "^zumro_")
              set_property(GLOBAL APPEND PROPERTY ZUMRO_PROGRAM_${part}_LIBS ${dep})
            endif()
          endforeach()
        endif()
      endif()
    endforeach()
    add_library(${target} STATIC ${objects})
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
