# vantrel_add_layers(<directory>...)
#
# Adds the project's directories, lowest layer first. Every listed directory
# must have a CMakeLists.txt: a mistyped or missing directory stops the
# configuration instead of being skipped.
function(vantrel_add_layers)
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS "${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      message(FATAL_ERROR "The layer list names '${dir}', which has no CMakeLists.txt")
    endif()
    add_subdirectory("${dir}")
  endforeach()
endfunction()

# vantrel_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...]
#                 [TEST_SUPPORT <files>...] [TEST_SUPPORT_DEPS <targets>...]
#                 [LABEL <label>])
#
# One static library per directory. Its sources are the directory's *.cpp files
# that are neither tests, program entry points (*_main.cpp) nor test support; a
# directory without sources becomes an interface library (headers only). The
# repository root is the include root, so code includes "sync/foundation/settings.h".
#
# Test support is code that only tests may use: test doubles (an in-memory
# keychain, a manual clock) and fixtures. A directory's test support is every
# file named *test_support.h or *test_support.cpp, plus the files listed after
# TEST_SUPPORT (for doubles whose names say what they stand in for). It is built
# as the library <name>_test_support, which links <name> and the
# TEST_SUPPORT_DEPS. The directory's own tests link it; tests elsewhere name it in
# their TEST_DEPS. Production libraries never link it. It is built only when a
# test links it.
#
# Every <file>_test.cpp in the directory becomes its own test program, linked
# with the library, its test support, GoogleTest/GMock and the TEST_DEPS, and
# registered with CTest under the label <label> (the directory's name unless
# LABEL is given).
function(vantrel_library name)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS;TEST_DEPS;TEST_SUPPORT;TEST_SUPPORT_DEPS" ${ARGN})
  set(listed_support "")
  foreach(file IN LISTS ARG_TEST_SUPPORT)
    set(path "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "${name}: the test support file '${file}' does not exist")
    endif()
    list(APPEND listed_support "${path}")
  endforeach()

  file(GLOB all_files CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  set(sources "")
  set(support_files "")
  set(tests "")
  foreach(file IN LISTS all_files)
    if(file MATCHES "_test\\.cpp$")
      list(APPEND tests "${file}")
    elseif(file MATCHES "test_support\\.(h|cpp)$" OR file IN_LIST listed_support)
      list(APPEND support_files "${file}")
    elseif(file MATCHES "\\.cpp$" AND NOT file MATCHES "_main\\.cpp$")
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
  vantrel_test_support_library(${name} "${support_files}" "${ARG_TEST_SUPPORT_DEPS}")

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
    target_link_libraries(${test_target}
      PRIVATE ${name}_test_support ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${test_target}
      PROPERTIES LABELS "${label}"
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# The library <name>_test_support of vantrel_library: static when some of
# `files` are sources, an interface library otherwise.
function(vantrel_test_support_library name files deps)
  set(support "${name}_test_support")
  list(FILTER files INCLUDE REGEX "\\.cpp$")
  if(files)
    add_library(${support} STATIC EXCLUDE_FROM_ALL ${files})
    target_link_libraries(${support} PUBLIC ${name} ${deps})
  else()
    add_library(${support} INTERFACE)
    target_link_libraries(${support} INTERFACE ${name} ${deps})
  endif()
endfunction()
