# The build's declarations that the layering test (testing/layering) checks
# the sources against: layers, libraries, their files and direct dependencies,
# and the headers of each package.
set(VANTREL_LAYERING_MANIFEST "${PROJECT_BINARY_DIR}/layering.manifest")
set_property(GLOBAL PROPERTY VANTREL_MANIFEST "")

function(vantrel_manifest_record)
  list(JOIN ARGN " " record)
  set_property(GLOBAL APPEND PROPERTY VANTREL_MANIFEST "${record}")
endfunction()

# vantrel_add_layers(<directory>...)
#
# Adds the project's directories, lowest layer first. This order is the
# layering: a library may depend only on libraries of directories listed before
# its own (checked as each library is declared), and the layering test refuses
# a production include of a later directory. Every listed directory must have a
# CMakeLists.txt: a mistyped or missing directory stops the configuration
# instead of being skipped. Writes the layering manifest once all are added.
function(vantrel_add_layers)
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS "${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      message(FATAL_ERROR "The layer list names '${dir}', which has no CMakeLists.txt")
    endif()
    vantrel_manifest_record(layer "${dir}")
    add_subdirectory("${dir}")
  endforeach()
  get_property(records GLOBAL PROPERTY VANTREL_MANIFEST)
  list(JOIN records "\n" text)
  file(GENERATE OUTPUT "${VANTREL_LAYERING_MANIFEST}" CONTENT "${text}\n")
endfunction()

# vantrel_package_headers(<target> <header>...)
#
# Tells the layering test which includes belong to a found package: a header
# path, or a folder prefix ending in "/". A library that includes one must
# name <target> among its own DEPS.
function(vantrel_package_headers target)
  foreach(header IN LISTS ARGN)
    vantrel_manifest_record(package "${target}" "${header}")
  endforeach()
endfunction()

# vantrel_library(<name> [TEST_ONLY] [DEPS <targets>...] [TEST_DEPS <targets>...]
#                 [TEST_SUPPORT <files>...] [TEST_SUPPORT_DEPS <targets>...]
#                 [SEPARATE_TESTS <files>...] [LABEL <label>])
#
# One static library per directory. Its sources are the directory's *.cpp files
# that are neither tests, program entry points (*_main.cpp) nor test support; a
# directory without sources becomes an interface library (headers only). The
# repository root is the include root, so code includes "sync/foundation/settings.h".
#
# DEPS are the library's direct dependencies: every library of a lower layer
# and every package whose headers its own files include (the layering test
# checks this). Each must be defined already, so a library can only depend
# downwards. A TEST_ONLY library is test code as a whole (a fixture, a fake
# service): production libraries may not depend on it.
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
# The directory's tests, every <file>_test.cpp in it, are linked with the
# library, its test support, GoogleTest/GMock and the TEST_DEPS into one test
# program, <name>_tests, and each test is registered with CTest by its own name
# under the label <label> (the directory's name unless LABEL is given). CTest
# runs every test in a process of its own. Crash tests (<file>_crash_test.cpp)
# make the program <name>_crash_tests, with a timeout of their own; a test file
# that replaces a C library function for the whole program (an `extern "C"`
# definition) gets a program of its own, <name>_<file>_test, so that no other
# test runs with its replacement.
#
# Unity builds: the library, its test support and each test program compile
# their files in batches of VANTREL_UNITY_BATCH_SIZE, one translation unit per
# batch, because parsing the same headers (GoogleTest, JSON, Qt, our own) once
# per file is most of the build's cost. So the files of one target share a
# translation unit: a helper in an anonymous namespace, a using-declaration at
# file scope or a macro is seen by the files batched after it, and two files
# may not define the same name there. A file that cannot share one sets the
# source property SKIP_UNITY_BUILD_INCLUSION, with a comment saying why.
# The test files listed after SEPARATE_TESTS are compiled on their own instead,
# each as the object library <label>_<file>_test, which takes the compile
# definitions and dependencies of that file alone
# (`target_compile_definitions(<label>_<file>_test ...)`). Directories listed in
# VANTREL_FILE_BY_FILE_DIRECTORIES are compiled file by file, every test file
# as such an object library.
function(vantrel_library name)
  cmake_parse_arguments(ARG "TEST_ONLY" "LABEL"
    "DEPS;TEST_DEPS;TEST_SUPPORT;TEST_SUPPORT_DEPS;SEPARATE_TESTS" ${ARGN})
  vantrel_check_dependencies(${name} "${ARG_TEST_ONLY}" "${ARG_DEPS}")
  set(listed_support "")
  foreach(file IN LISTS ARG_TEST_SUPPORT)
    set(path "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "${name}: the test support file '${file}' does not exist")
    endif()
    list(APPEND listed_support "${path}")
  endforeach()
  set(separate_tests "")
  foreach(file IN LISTS ARG_SEPARATE_TESTS)
    set(path "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
    if(NOT EXISTS "${path}" OR NOT file MATCHES "_test\\.cpp$")
      message(FATAL_ERROR "${name}: the separate test '${file}' is not a test file of this directory")
    endif()
    list(APPEND separate_tests "${path}")
  endforeach()
  vantrel_unity_wanted(unity)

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
  vantrel_record_library(${name} "${ARG_TEST_ONLY}" "${ARG_DEPS}" "${all_files}" "${tests}" "${support_files}")

  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    vantrel_unity_build(${name} ${unity})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  vantrel_test_support_library(${name} "${support_files}" "${ARG_TEST_SUPPORT_DEPS}" ${unity})

  if(NOT VANTREL_BUILD_TESTS)
    return()
  endif()
  if(ARG_LABEL)
    set(label "${ARG_LABEL}")
  else()
    get_filename_component(label "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  endif()
  set(test_links ${name}_test_support ${ARG_TEST_DEPS} GTest::gmock GTest::gtest)
  set(programs "")
  foreach(test_file IN LISTS tests)
    get_filename_component(stem "${test_file}" NAME_WE)
    file(STRINGS "${test_file}" replacements REGEX "^extern \"C\" [^;]*\\{")
    if(stem MATCHES "_crash_test$")
      set(program "${name}_crash_tests")
    elseif(replacements)
      set(program "${name}_${stem}")
    else()
      set(program "${name}_tests")
    endif()
    if(NOT program IN_LIST programs)
      list(APPEND programs "${program}")
      set(objects_of_${program} "")
      set(sources_of_${program} "")
    endif()
    if(unity AND NOT test_file IN_LIST separate_tests)
      list(APPEND sources_of_${program} "${test_file}")
    else()
      set(object_target "${label}_${stem}")
      add_library(${object_target} OBJECT "${test_file}")
      target_link_libraries(${object_target} PUBLIC ${test_links})
      target_compile_options(${object_target} PRIVATE ${VANTREL_TEST_COMPILE_OPTIONS})
      list(APPEND objects_of_${program} ${object_target})
    endif()
  endforeach()

  foreach(program IN LISTS programs)
    if(sources_of_${program})
      add_executable(${program} ${sources_of_${program}})
      target_compile_options(${program} PRIVATE ${VANTREL_TEST_COMPILE_OPTIONS})
      vantrel_unity_build(${program} ON)
    else()
      add_executable(${program} "${VANTREL_EMPTY_SOURCE}")
    endif()
    target_link_libraries(${program} PRIVATE ${objects_of_${program}} ${test_links} GTest::gtest_main)
    # A crash test kills child programs on purpose: one that hangs instead
    # must fail the test soon, not stall the run. A long run of many kills
    # (VANTREL_CRASH_KILLS in the environment that configures, as
    # scripts/load sets it) gets three seconds a kill on top.
    set(timeout "")
    if(program MATCHES "_crash_tests$")
      set(seconds 180)
      if("$ENV{VANTREL_CRASH_KILLS}" MATCHES "^[0-9]+$")
        math(EXPR seconds "180 + 3 * $ENV{VANTREL_CRASH_KILLS}")
      endif()
      set(timeout TIMEOUT ${seconds})
    endif()
    gtest_discover_tests(${program}
      PROPERTIES LABELS "${label}" ${timeout}
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# The library <name>_test_support of vantrel_library: static when some of
# `files` are sources, an interface library otherwise; a unity build if `unity`.
function(vantrel_test_support_library name files deps unity)
  set(support "${name}_test_support")
  list(FILTER files INCLUDE REGEX "\\.cpp$")
  if(files)
    add_library(${support} STATIC EXCLUDE_FROM_ALL ${files})
    target_link_libraries(${support} PUBLIC ${name} ${deps})
    vantrel_unity_build(${support} ${unity})
  else()
    add_library(${support} INTERFACE)
    target_link_libraries(${support} INTERFACE ${name} ${deps})
  endif()
endfunction()

# Whether the library vantrel_library declares in the current directory is a
# unity build: when VANTREL_UNITY_BUILD is on and the directory is not one of
# VANTREL_FILE_BY_FILE_DIRECTORIES or below one.
function(vantrel_unity_wanted result)
  set(wanted ${VANTREL_UNITY_BUILD})
  file(RELATIVE_PATH dir "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  foreach(excluded IN LISTS VANTREL_FILE_BY_FILE_DIRECTORIES)
    if(dir STREQUAL excluded OR dir MATCHES "^${excluded}/")
      set(wanted OFF)
    endif()
  endforeach()
  set(${result} ${wanted} PARENT_SCOPE)
endfunction()

# Makes `target` compile its files in batches (a unity build) if `unity`.
# GCC takes a source file included by the batch for a header, and warns of a
# class in it that uses a type of the file's anonymous namespace: in a header
# that would be one class with different members in each includer, but the
# batch is a single translation unit, so the warning is off for it.
function(vantrel_unity_build target unity)
  if(unity)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${VANTREL_UNITY_BATCH_SIZE})
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# Stops the configuration when library `name` names a dependency that is not
# defined yet (a higher layer, or a typo), a test-support library, or, unless
# `test_only`, a test-only library.
function(vantrel_check_dependencies name test_only deps)
  foreach(dep IN LISTS deps)
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${name} depends on ${dep}, which is not defined yet: a library depends only "
        "on libraries of lower layers (listed before its directory) and on found packages")
    endif()
    get_property(dep_test_only GLOBAL PROPERTY VANTREL_TEST_ONLY_${dep})
    if(dep MATCHES "_test_support$" OR (dep_test_only AND NOT test_only))
      message(FATAL_ERROR "${name} depends on ${dep}, which is test code")
    endif()
  endforeach()
  if(test_only)
    set_property(GLOBAL PROPERTY VANTREL_TEST_ONLY_${name} TRUE)
  endif()
endfunction()

# Records library `name` in the layering manifest: its directory and kind, its
# direct dependencies, its production files (programs included) and its test support.
function(vantrel_record_library name test_only deps files tests support_files)
  file(RELATIVE_PATH dir "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(test_only)
    vantrel_manifest_record(library ${name} "${dir}" test-only)
  else()
    vantrel_manifest_record(library ${name} "${dir}" production)
  endif()
  foreach(dep IN LISTS deps)
    vantrel_manifest_record(depends ${name} "${dep}")
  endforeach()
  foreach(file IN LISTS files)
    file(RELATIVE_PATH path "${PROJECT_SOURCE_DIR}" "${file}")
    if(file IN_LIST support_files)
      vantrel_manifest_record(support ${name} "${path}")
    elseif(NOT file IN_LIST tests)
      vantrel_manifest_record(source ${name} "${path}")
    endif()
  endforeach()
endfunction()

option(VANTREL_UNITY_BUILD "Compile the libraries and test programs in batches of files" ON)
set(VANTREL_UNITY_BATCH_SIZE 8 CACHE STRING "The number of files compiled together in a unity build")
# Directories compiled file by file: their files are not yet ready to share a
# translation unit, and other work on them is under way.
set(VANTREL_FILE_BY_FILE_DIRECTORIES host testing/end_to_end
    CACHE STRING "Directories (relative to the source tree) whose libraries and tests are not unity builds")

# An empty source file, for targets made only of object libraries.
set(VANTREL_EMPTY_SOURCE "${PROJECT_BINARY_DIR}/vantrel_empty.cpp")
file(CONFIGURE OUTPUT "${VANTREL_EMPTY_SOURCE}" CONTENT "// Intentionally empty.\n")

# The tests' own code is a driver of what it tests, and most of the build's
# compile time: in an optimised build it is compiled at -O1 (the libraries it
# tests keep the build type's level); a debug build leaves it as it is.
set(VANTREL_TEST_COMPILE_OPTIONS "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>"
    CACHE STRING "Compile options added to the tests' own files")
