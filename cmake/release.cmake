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
# and, to sign it (see the README), -DPYRAMID_SIGNING_KEY=<fingerprint>,
# -DPYRAMID_WINDOWS_CERT=<file> and -DPYRAMID_WINDOWS_KEY=<file>, and, to
# time-stamp the Windows signature, -DPYRAMID_WINDOWS_TIMESTAMP=<URL>; to keep
# every earlier version in the repositories, -DPYRAMID_PUBLISHED=<folder>, the
# release as published before. With -DPYRAMID_PLAN_ONLY=ON it makes every
# check and prints the plan (the version and date, the platforms and their
# files, every file published, what signs what, the history carried),
# building and writing nothing; -DPYRAMID_PLAN_JSON=ON prints it as JSON.
#
# It checks what the caller set, then scripts/release/release.py builds each
# platform of cmake/platforms.json with its preset in a fresh build folder,
# and gathers the packages in build/dist/, with the committed tree as
# pyramid-VERSION.tar.gz, the bill of materials as pyramid-VERSION.spdx.json
# and SHA256SUMS for `sha256sum -c`. A release that fails leaves the last
# one's build/dist/ as it was.

cmake_minimum_required(VERSION 3.25)
# (Quoted: a ; in the path is refused below, in one line.)
include("${CMAKE_CURRENT_LIST_DIR}/checks.cmake")
# A path that make or CMake would take for their own syntax cannot be built
# in: it is refused at once. (CMake runs no script at all from a path with
# a backslash.)
set(unusable "")
foreach(text "\"" "?" ":" "|")
  string(FIND "${CMAKE_CURRENT_LIST_DIR}" "${text}" at)
  if(NOT at EQUAL -1)
    string(APPEND unusable " ${text}")
  endif()
endforeach()
if(CMAKE_CURRENT_LIST_DIR MATCHES "[;]")
  string(APPEND unusable " semicolon")
endif()
if(CMAKE_CURRENT_LIST_DIR MATCHES "[${PYRAMID_CONTROL_CHARACTERS}]")
  string(APPEND unusable " a control character (a line end, a tab)")
endif()
# $( and $NAME{ are make's and CMake's references; CMake's Makefiles cannot
# quote a # beside a ' or an &.
if(CMAKE_CURRENT_LIST_DIR MATCHES "\\$[A-Za-z_]*[({]")
  string(APPEND unusable " \$( or \$NAME{")
endif()
if(CMAKE_CURRENT_LIST_DIR MATCHES "#"
   AND CMAKE_CURRENT_LIST_DIR MATCHES "['&]")
  string(APPEND unusable " # with ' or &")
endif()
if(unusable)
  message(FATAL_ERROR " release: the project's path holds${unusable}, "
          "which make or CMake take for their own: clone it to a path "
          "without them")
endif()
get_filename_component(source ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
file(REAL_PATH ${source} source)

# What the caller set, checked before anything is built.
pyramid_check_script_arguments(release "cmake -DPYRAMID_MAINTAINER="
                               "\"Name <address>\" -P cmake/release.cmake")
if(DEFINED PYRAMID_MAINTAINER)
  pyramid_check_maintainer("${PYRAMID_MAINTAINER}")
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  pyramid_check_epoch("$ENV{SOURCE_DATE_EPOCH}")
endif()

# The rest is scripts/release/release.py's, run by a Python 3 with
# python3-debian (Debian's own has it). Signing, with the publisher's own keys:
# an OpenPGP key, by fingerprint, in their GnuPG home or agent; a code-signing
# certificate for Windows. For rebuilders: their keys and how many must agree,
# which the release's in-toto layout names; and, for a rebuild, the published
# source archive.
pyramid_run_python(release ${source}/scripts/release/release.py
                   "no release was made"
                   ARGS --source=${source} --cmake=${CMAKE_COMMAND}
                        --cpack=${CMAKE_CPACK_COMMAND}
                   OPTIONS MAINTAINER SIGNING_KEY WINDOWS_CERT WINDOWS_KEY
                           PKCS11_MODULE WINDOWS_TIMESTAMP PUBLISHED LAYOUT
                           URL WINGET_ID SOURCE_ARCHIVE PLAN_ONLY PLAN_JSON)
