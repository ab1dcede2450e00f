# Finds the Debian packages that the tests use and the machine lacks, and,
# when asked (INSTALL=ON, as the release preset asks) and allowed (as root,
# with apt-get), installs them in one apt-get call, without the packages
# they merely recommend, and without changing the version of any package
# installed before (the program was built with them: common.py install);
# a package for another architecture, such as musl-dev:arm64, adds that
# architecture to dpkg first. Before it changes anything it says, in one
# line, what it installs and which architectures it adds, and after, what
# it installed and upgraded. Otherwise it says what to install and how,
# and the tests whose tools are missing are skipped. With -DREPORT=ON (at
# configure) it only says so.
# Run as: cmake -DPYTHON=<python> -DCOMMON=<tests/common.py>
#               -DRELEASE_TESTS=<ON: those of the platforms too>
#               -DINSTALL=<ON: install what is missing> [-DREPORT=ON]
#               -P tools_setup.cmake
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
    if(REPORT)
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
if(NOT missing)
  if(NOT REPORT)
    message(STATUS "Every package the tests use is installed")
  endif()
  return()
endif()
list(REMOVE_DUPLICATES architectures)

# The commands that install them, each as it is typed.
list(JOIN missing " " names)
set(steps "")
foreach(architecture IN LISTS architectures)
  string(APPEND steps "dpkg --add-architecture ${architecture} && ")
endforeach()
string(APPEND steps "apt-get update && "
       "apt-get install --no-install-recommends ${names}")
string(CONCAT what "the Debian packages that the tests use and this "
       "machine lacks, with apt-get --no-install-recommends: ${names}")
if(architectures)
  list(JOIN architectures " and " names)
  string(APPEND what "; it adds ${names} to dpkg's architectures for them "
         "(undo: remove those packages, then dpkg --remove-architecture)")
endif()

find_program(APT_GET apt-get NO_CACHE)
execute_process(COMMAND id -u OUTPUT_VARIABLE uid
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT APT_GET OR NOT uid STREQUAL "0" OR NOT INSTALL)
  set(how "as root: ${steps}")
  if(APT_GET AND uid STREQUAL "0")
    string(CONCAT how "configure with -DPYRAMID_INSTALL_TEST_TOOLS=ON, as "
           "the release preset does, for the first test to install them, "
           "or ${how}")
  endif()
  if(REPORT)
    message(STATUS "The tests that need what this machine lacks will be "
            "skipped; to run them, ${how}")
  else()
    message("skipped: the tests that need what this machine lacks are "
            "skipped; to run them, ${how}")
  endif()
  return()
elseif(REPORT)
  message(STATUS "The first test will install ${what}")
  return()
endif()
# Without the network, or with a broken apt, the tests that need what could
# not be installed are skipped; the others still run.
message(STATUS "Installing ${what}")
set(failed 0)
foreach(architecture IN LISTS architectures)
  if(NOT failed)
    execute_process(COMMAND ${DPKG} --add-architecture ${architecture}
                    RESULT_VARIABLE failed)
  endif()
endforeach()
if(NOT failed)
  execute_process(COMMAND ${APT_GET} update -qq RESULT_VARIABLE failed)
endif()
if(failed)
  message("skipped: apt-get could not install them; the tests that need "
          "them are skipped (${steps})")
  return()
endif()
# A package that it could only install by upgrading one the build used
# fails the setup, in a line naming both versions.
execute_process(COMMAND ${PYTHON} ${COMMON} install ${missing}
                RESULT_VARIABLE failed)
if(failed EQUAL 2)
  message(FATAL_ERROR "the tests' tools would change what the build used "
          "(above)")
elseif(failed)
  message("skipped: apt-get could not install them; the tests that need "
          "them are skipped (${steps})")
endif()
