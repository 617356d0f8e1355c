# vantrel_library(<name> [DEPS <targets>...])
#
# One static library per directory. Its sources are the directory's *.cpp files
# that are not tests; a directory without sources becomes an interface library
# (headers only). The repository root is the include root, so code includes
# "sync/foundation/settings.h".
#
# Every <file>_test.cpp in the directory becomes its own test program, linked
# with the library, GoogleTest/GMock and the TEST_DEPS, and registered with CTest
# under the label <label> (the directory's name unless LABEL is given).
function(vantrel_library name)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(sources "")
  set(tests "")
  foreach(file IN LISTS all_sources)
    if(file MATCHES "_test\\.cpp$")
      list(APPEND tests "${file}")
    elseif(NOT file MATCHES "_main\\.cpp$")
      list(APPEND sources "${file}")
    endif()
  endforeach()

  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if(NOT VANTREL_BUILD_TESTS)
    return()
  endif()
  if(ARG_LABEL)
    set(label "${ARG_LABEL}")
  else()
    get_filename_component(label "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  endif()
  foreach(test_file IN LISTS tests)
    get_filename_component(stem "${test_file}" NAME_WE)
    set(test_target "${label}_${stem}")
    add_executable(${test_target} "${test_file}")
    target_link_libraries(${test_target} PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${test_target}
      PROPERTIES LABELS "${label}"
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
