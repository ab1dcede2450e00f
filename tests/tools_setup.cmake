# Installs every Debian package that the tests use and the machine lacks, in
# one apt-get call, where it may: as root, with apt-get (a package for
# another architecture, such as musl-dev:arm64, adds that architecture to
# dpkg first). Elsewhere it says what to install, and the tests whose tools
# are missing are skipped. With -DREPORT=ON it only says what is missing, as
# a warning, unless it could install it.
# Run as: cmake -DPYTHON=<python> -DCOMMON=<tests/common.py>
#               -DRELEASE_TESTS=<ON: those of the platforms too>
#               -P tools_setup.cmake

set(which packages)
if(RELEASE_TESTS)
  set(which release-packages)
endif()
execute_process(COMMAND ${PYTHON} ${COMMON} ${which}
                OUTPUT_VARIABLE packages OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(packages UNIX_COMMAND "${packages}")

find_program(DPKG_QUERY dpkg-query NO_CACHE)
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
      list(APPEND architectures ${CMAKE_MATCH_1})
    endif()
  endif()
endforeach()
if(NOT missing)
  if(NOT REPORT)
    message(STATUS "Every package the tests use is installed")
  endif()
  return()
endif()

list(JOIN missing " " names)
set(steps "apt-get install ${names}")
if(architectures)
  list(REMOVE_DUPLICATES architectures)
  list(JOIN architectures " " names)
  set(steps "dpkg --add-architecture ${names}, apt-get update, ${steps}")
endif()
find_program(APT_GET apt-get NO_CACHE)
execute_process(COMMAND id -u OUTPUT_VARIABLE uid
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT APT_GET OR NOT uid STREQUAL "0")
  if(REPORT)
    message(WARNING " The tests that need what this machine lacks will be "
            "skipped; to run them, as root: ${steps}")
  else()
    message("skipped: the tests that need them are skipped "
            "(as root: ${steps})")
  endif()
  return()
elseif(REPORT)
  message(STATUS "The first test installs what the tests need: ${missing}")
  return()
endif()
# Without the network, or with a broken apt, the tests that need what could
# not be installed are skipped; the others still run.
message(STATUS "Installing ${missing} with apt-get")
foreach(architecture IN LISTS architectures)
  execute_process(COMMAND dpkg --add-architecture ${architecture}
                  RESULT_VARIABLE failed)
endforeach()
execute_process(COMMAND ${APT_GET} update -qq RESULT_VARIABLE failed)
if(NOT failed)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env
                          DEBIAN_FRONTEND=noninteractive
                          ${APT_GET} install -y -qq ${missing}
                  RESULT_VARIABLE failed)
endif()
if(failed)
  message("skipped: apt-get could not install them; the tests that need "
          "them are skipped (${steps})")
endif()
