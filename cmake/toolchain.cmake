# The toolchain of a platform that a release ships, all of it from the row
# of cmake/platforms.json that PYRAMID_PLATFORM names (each platform's
# preset names its own): Linux programs are static PIEs linked against musl
# (musl.cmake), the Windows program is built by MinGW-w64 (mingw.cmake).
# The cross compilers and foreign C libraries come from the row's needs,
# Debian packages (musl-dev:arm64 after dpkg --add-architecture arm64).

# CMake reads this file again for each check it compiles: PYRAMID_PLATFORM
# goes with it.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PYRAMID_PLATFORM)
include(${CMAKE_CURRENT_LIST_DIR}/platforms.cmake)
pyramid_platforms(names)
if(NOT PYRAMID_PLATFORM IN_LIST names)
  list(JOIN names ", " names)
  message(FATAL_ERROR " cmake/toolchain.cmake builds a platform of "
          "cmake/platforms.json (${names}): name it with "
          "-DPYRAMID_PLATFORM=<name>, as its preset does, not "
          "\"${PYRAMID_PLATFORM}\"")
endif()
pyramid_platform(${PYRAMID_PLATFORM} toolchain)
if(toolchain_libc STREQUAL "musl")
  include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
elseif(toolchain_system STREQUAL "Windows")
  include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
else()
  message(FATAL_ERROR " cmake/toolchain.cmake knows no toolchain for the "
          "row ${PYRAMID_PLATFORM}: its system ${toolchain_system} with "
          "the C library ${toolchain_libc}")
endif()
