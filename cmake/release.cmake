# Makes a release: every package, the source and their checksums, in
# build/dist/. Run from the project's folder, in a git checkout with no
# uncommitted changes:
#
#   cmake -P cmake/release.cmake
#
# and, to name the packages' maintainer (the option goes before -P),
#
#   cmake -DPYRAMID_MAINTAINER="Name <address>" -P cmake/release.cmake
#
# It builds each platform of cmake/platforms.cmake with its preset in a
# fresh build folder, then gathers the packages in build/dist/, with the
# committed tree as pyramid-VERSION.tar.gz, the bill of materials as
# pyramid-VERSION.spdx.json (cmake/sbom.cmake), and SHA256SUMS for
# `sha256sum -c`. A release that fails leaves no build/dist/.

cmake_minimum_required(VERSION 3.25)
get_filename_component(source ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
file(REAL_PATH ${source} source)
include(${source}/cmake/checks.cmake)
include(${source}/cmake/platforms.cmake)
include(${source}/cmake/sbom.cmake)

# What the caller set, checked before anything is built. CMake hands what
# follows -P to the script as arguments, which would be lost.
math(EXPR last "${CMAKE_ARGC} - 1")
set(script "")
foreach(index RANGE 1 ${last})
  if(script AND index GREATER script)
    message(FATAL_ERROR " release: \"${CMAKE_ARGV${index}}\" after -P is "
            "not read: put options before it, as in cmake "
            "-DPYRAMID_MAINTAINER=\"Name <address>\" -P cmake/release.cmake")
  elseif(NOT script AND CMAKE_ARGV${index} STREQUAL "-P")
    math(EXPR script "${index} + 1")
  endif()
endforeach()
set(options "")
if(DEFINED PYRAMID_MAINTAINER)
  pyramid_check_maintainer("${PYRAMID_MAINTAINER}")
  set(options "-DPYRAMID_MAINTAINER=${PYRAMID_MAINTAINER}")
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  pyramid_check_epoch("$ENV{SOURCE_DATE_EPOCH}")
endif()

# The source archive and the checksums must describe one commit.
execute_process(COMMAND git rev-parse --show-toplevel
                WORKING_DIRECTORY ${source} OUTPUT_VARIABLE top
                ERROR_VARIABLE why RESULT_VARIABLE failed
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(failed)
  # git's own words: they may hold the remedy, as for a checkout owned by
  # another user (safe.directory).
  string(STRIP "${why}" why)
  message(FATAL_ERROR " release: git cannot read ${source} as a checkout, "
          "and a release is made from a commit. git says:\n${why}")
endif()
file(REAL_PATH ${top} top)
if(NOT top STREQUAL source)
  message(FATAL_ERROR " release: ${source} is not itself a git checkout; a "
          "release is made from a commit")
endif()
execute_process(COMMAND git status --porcelain WORKING_DIRECTORY ${source}
                OUTPUT_VARIABLE changes COMMAND_ERROR_IS_FATAL ANY)
if(changes)
  message(FATAL_ERROR " release: uncommitted changes; commit them first")
endif()

file(STRINGS ${source}/CMakeLists.txt version
     REGEX "^project\\(pyramid VERSION [0-9.]+" LIMIT_COUNT 1)
string(REGEX REPLACE ".* VERSION ([0-9.]+).*" "\\1" version "${version}")

set(dist ${source}/build/dist)
set(partial ${source}/build/dist.partial)
file(REMOVE_RECURSE ${dist} ${partial})
file(MAKE_DIRECTORY ${partial})

# Runs a step; a step that fails takes the partial release with it.
function(step)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${source}
                  RESULT_VARIABLE failed)
  if(failed)
    file(REMOVE_RECURSE ${partial})
    list(JOIN ARGN " " command)
    message(FATAL_ERROR " release: failed (${failed}): ${command}")
  endif()
endfunction()

foreach(row IN LISTS PYRAMID_PLATFORMS)
  pyramid_platform("${row}" platform)
  # The workflow's steps, one by one, so that the options reach the
  # configure step.
  set(folder ${source}/build/${platform_preset})
  file(REMOVE_RECURSE ${folder})
  step(${CMAKE_COMMAND} --preset ${platform_preset} ${options})
  step(${CMAKE_COMMAND} --build --preset ${platform_preset})
  step(${CMAKE_CPACK_COMMAND} --preset ${platform_preset})
  # The packages that CPack wrote at the top of the build folder.
  file(GLOB packages ${folder}/*.deb ${folder}/*.rpm ${folder}/*.tar.gz
       ${folder}/*.zip)
  file(COPY ${packages} DESTINATION ${partial})
endforeach()

step(git archive --format=tar.gz --prefix=pyramid-${version}/
     --output=${partial}/pyramid-${version}.tar.gz HEAD)

# The bill of materials, dated as the packages are.
include(${folder}/package-settings.cmake)
pyramid_sbom(${source} ${partial} ${version} ${PYRAMID_EPOCH}
             ${PYRAMID_PLATFORMS})

pyramid_checksums(${partial} sums)
file(WRITE ${partial}/SHA256SUMS "${sums}")
file(RENAME ${partial} ${dist})
message(STATUS "release ${version} in ${dist}:\n${sums}")
