# Makes a release: every package, the source and their checksums, in
# build/dist/. Run from the project's folder, in a git checkout with no
# uncommitted changes:
#
#   cmake -P cmake/release.cmake
#
# and, to name the packages' maintainer,
#
#   cmake -DPYRAMID_MAINTAINER="Name <address>" -P cmake/release.cmake
#
# It runs the steps of the package, arm64 and windows workflows in fresh
# build folders, copies their packages into an empty build/dist/, adds the
# committed tree as pyramid-VERSION.tar.gz, and writes SHA256SUMS for
# `sha256sum -c`.

cmake_minimum_required(VERSION 3.25)
get_filename_component(source ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
file(REAL_PATH ${source} source)

# The source archive and the checksums must describe one commit.
execute_process(COMMAND git rev-parse --show-toplevel
                WORKING_DIRECTORY ${source} OUTPUT_VARIABLE top
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git status --porcelain WORKING_DIRECTORY ${source}
                OUTPUT_VARIABLE changes ERROR_QUIET)
if(top)
  file(REAL_PATH ${top} top)
endif()
if(NOT top STREQUAL source)
  message(FATAL_ERROR "release: not a git checkout; a release is made from "
                      "a commit")
elseif(changes)
  message(FATAL_ERROR "release: uncommitted changes; commit them first")
endif()

file(STRINGS ${source}/CMakeLists.txt version
     REGEX "^project\\(pyramid VERSION [0-9.]+" LIMIT_COUNT 1)
string(REGEX REPLACE ".* VERSION ([0-9.]+).*" "\\1" version "${version}")

set(dist ${source}/build/dist)
file(REMOVE_RECURSE ${dist})
file(MAKE_DIRECTORY ${dist})

# Whoever publishes the release names themselves as the packages'
# maintainer: cmake -DPYRAMID_MAINTAINER="Name <address>" -P ...
set(options)
if(DEFINED PYRAMID_MAINTAINER)
  set(options "-DPYRAMID_MAINTAINER=${PYRAMID_MAINTAINER}")
endif()
foreach(preset package arm64 windows)
  # The workflow's steps, one by one, so that the options reach the
  # configure step.
  file(REMOVE_RECURSE ${source}/build/${preset})
  execute_process(COMMAND ${CMAKE_COMMAND} --preset ${preset} ${options}
                  WORKING_DIRECTORY ${source} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_COMMAND} --build --preset ${preset}
                  WORKING_DIRECTORY ${source} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_CPACK_COMMAND} --preset ${preset}
                  WORKING_DIRECTORY ${source} COMMAND_ERROR_IS_FATAL ANY)
  # The packages that CPack wrote at the top of the build folder.
  set(folder ${source}/build/${preset})
  file(GLOB packages ${folder}/*.deb ${folder}/*.rpm ${folder}/*.tar.gz
       ${folder}/*.zip)
  file(COPY ${packages} DESTINATION ${dist})
endforeach()

execute_process(COMMAND git archive --format=tar.gz --prefix=pyramid-${version}/
                        --output=${dist}/pyramid-${version}.tar.gz HEAD
                WORKING_DIRECTORY ${source} COMMAND_ERROR_IS_FATAL ANY)

file(GLOB files RELATIVE ${dist} ${dist}/*)
list(SORT files)
set(sums "")
foreach(name IN LISTS files)
  file(SHA256 ${dist}/${name} sum)
  string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE ${dist}/SHA256SUMS "${sums}")
message(STATUS "release ${version} in ${dist}:\n${sums}")
