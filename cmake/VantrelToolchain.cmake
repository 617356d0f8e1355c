# What makes a build cheaper without changing what it builds: ccache for the
# compiles and mold for the links, each used where it is installed (a no-op
# elsewhere).

# ccache, unless a launcher is given on the command line. Its settings travel
# with the launcher, so every compile of this build uses the same ones,
# whatever the caller's environment says at build time:
#  - the cache is VANTREL_CCACHE_DIR: the CCACHE_DIR of the configuring
#    environment when set (a machine's shared cache), otherwise the folder
#    ccache inside the build tree, removed with it;
#  - paths below the source tree are hashed relative to it, and the working
#    folder is not hashed, so clones at other paths share cached objects;
#  - precompiled headers are cached (pch_defines, time_macros).
option(VANTREL_USE_CCACHE "Compile through ccache where it is installed" ON)
find_program(VANTREL_CCACHE ccache)
if(VANTREL_USE_CCACHE AND VANTREL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  if(DEFINED ENV{CCACHE_DIR} AND NOT "$ENV{CCACHE_DIR}" STREQUAL "")
    set(default_cache "$ENV{CCACHE_DIR}")
  else()
    set(default_cache "${PROJECT_BINARY_DIR}/ccache")
  endif()
  set(VANTREL_CCACHE_DIR "${default_cache}" CACHE PATH "The compiler cache ccache keeps this build's objects in")
  set(launcher env
    "CCACHE_DIR=${VANTREL_CCACHE_DIR}"
    "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}"
    CCACHE_NOHASHDIR=1
    CCACHE_SLOPPINESS=pch_defines,time_macros
    "${VANTREL_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

# mold links many times faster than the default linker; the programs it makes
# are the same.
option(VANTREL_USE_MOLD "Link with mold where it is installed" ON)
find_program(VANTREL_MOLD mold)
if(VANTREL_USE_MOLD AND VANTREL_MOLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=mold VANTREL_LINKER_MOLD)
  if(VANTREL_LINKER_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()
