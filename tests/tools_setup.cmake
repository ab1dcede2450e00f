# Finds the Debian packages that the tests use and the machine lacks. When
# configuring (-DCONFIGURING=ON: tests/tools.cmake, before the compiler is
# looked at), and asked (INSTALL=ON, as the test workflow's preset asks)
# and allowed (as root, with apt-get), it installs them in one apt-get
# call, without the packages they merely recommend, letting apt upgrade
# what it must (common.py install says so in one line first); a package for
# another architecture, such as musl-dev:arm64, adds that architecture to
# dpkg. Otherwise it says what to install and how, and the tests whose
# tools are missing are skipped. As the first test it installs nothing: it
# says what is still missing, and is skipped then.
# Run as: cmake -DPYTHON=<python> -DCOMMON=<tests/common.py>
#               -DRELEASE_TESTS=<ON: those of the platforms too>
#               -DINSTALL=<ON: install what is missing>
#               [-DCONFIGURING=ON] -P tools_setup.cmake
cmake_minimum_required(VERSION 3.25)

set(which packages)
if(RELEASE_TESTS)
  set(which release-packages)
endif()
execute_process(COMMAND ${PYTHON} ${COMMON} ${which}
                OUTPUT_VARIABLE packages OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(packages UNIX_COMMAND "${packages}")

find_program(DPKG_QUERY dpkg-query NO_CACHE)
find_program(DPKG dpkg NO_CACHE)
set(added "")
if(DPKG)
  execute_process(COMMAND ${DPKG} --print-architecture
                  OUTPUT_VARIABLE native OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  execute_process(COMMAND ${DPKG} --print-foreign-architectures
                  OUTPUT_VARIABLE added OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  string(REPLACE "\n" ";" added "${added}")
endif()
# What dpkg has installed cannot be known without its database: nothing is
# installed then, and the tests that need to know are skipped.
if(DPKG_QUERY)
  execute_process(COMMAND ${DPKG_QUERY} -W dpkg RESULT_VARIABLE unreadable
                  OUTPUT_QUIET ERROR_VARIABLE why)
  if(unreadable)
    string(STRIP "${why}" why)
    if(CONFIGURING)
      message(STATUS "dpkg's database cannot be read here (${why}): the "
              "tests that need to know what is installed will be skipped")
    else()
      message("skipped: dpkg's database cannot be read here (${why}): "
              "nothing is installed")
    endif()
    return()
  endif()
endif()
set(missing "")
set(architectures "")
foreach(package IN LISTS packages)
  set(status "")
  if(DPKG_QUERY)
    execute_process(COMMAND ${DPKG_QUERY} -W -f=\${Status} ${package}
                    OUTPUT_VARIABLE status ERROR_QUIET)
  endif()
  if(NOT status STREQUAL "install ok installed")
    list(APPEND missing ${package})
    if(package MATCHES ":(.+)$")
      set(architecture ${CMAKE_MATCH_1})
      if(NOT architecture STREQUAL native AND NOT architecture IN_LIST added)
        list(APPEND architectures ${architecture})
      endif()
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES architectures)
list(JOIN architectures "," adding)
# What this release of Debian lacks altogether (Debian 13 has no in-toto)
# no one can install: the tests go without it, saying what they leave out.
# (Of another architecture's packages apt may have no list yet.)
set(native_missing ${missing})
list(FILTER native_missing EXCLUDE REGEX ":")
if(native_missing AND NOT CONFIGURING AND DPKG)
  execute_process(COMMAND ${PYTHON} ${COMMON} absent ${native_missing}
                  OUTPUT_VARIABLE absent OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(absent UNIX_COMMAND "${absent}")
  if(absent)
    list(REMOVE_ITEM missing ${absent})
    list(JOIN absent ", " absent)
    message(STATUS "This system's sources have no ${absent}: the tests go "
            "without, saying what they leave out (doc/BUILDING.md)")
  endif()
endif()
if(NOT missing)
  message(STATUS "Every package the tests use is installed")
  return()
endif()

# The commands that install them, each as it is typed.
list(JOIN missing " " names)
set(steps "")
foreach(architecture IN LISTS architectures)
  string(APPEND steps "dpkg --add-architecture ${architecture} && ")
endforeach()
string(APPEND steps "apt-get update && "
       "apt-get install --no-install-recommends ${names}")

find_program(APT_GET apt-get NO_CACHE)
execute_process(COMMAND id -u OUTPUT_VARIABLE uid
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT APT_GET OR NOT uid STREQUAL "0" OR NOT INSTALL OR NOT CONFIGURING)
  set(how "as root: ${steps}")
  if(APT_GET AND uid STREQUAL "0")
    string(CONCAT how "configure with -DPYRAMID_INSTALL_TEST_TOOLS=ON, as "
           "the test command's preset does (cmake --workflow --preset "
           "release), for configuring to install them first, or ${how}")
  endif()
  if(CONFIGURING)
    message(STATUS "The tests that need what this machine lacks will be "
            "skipped; to run them, ${how}")
  else()
    message("skipped: the tests that need what this machine lacks are "
            "skipped; to run them, ${how}")
  endif()
  return()
endif()
# Without the network, or with a broken apt, the tests that need what could
# not be installed are skipped; the others still run.
execute_process(COMMAND ${PYTHON} ${COMMON} install "${adding}," ${missing}
                RESULT_VARIABLE failed)
if(failed)
  message(STATUS "apt-get could not install them; the tests that need "
          "them will be skipped (${steps})")
endif()
