# Installs every Debian package that the tests use and the machine lacks, in
# one apt-get call, where it may: as root, with apt-get. Elsewhere it says
# what to install, and the tests whose tools are missing are skipped.
# Run as: cmake -DPYTHON=<python> -DCOMMON=<tests/common.py> -P tools_setup.cmake

execute_process(COMMAND ${PYTHON} ${COMMON} packages
                OUTPUT_VARIABLE packages OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(packages UNIX_COMMAND "${packages}")

find_program(DPKG_QUERY dpkg-query NO_CACHE)
set(missing "")
foreach(package IN LISTS packages)
  set(status "")
  if(DPKG_QUERY)
    execute_process(COMMAND ${DPKG_QUERY} -W -f=\${Status} ${package}
                    OUTPUT_VARIABLE status ERROR_QUIET)
  endif()
  if(NOT status STREQUAL "install ok installed")
    list(APPEND missing ${package})
  endif()
endforeach()
if(NOT missing)
  message(STATUS "Every package the tests use is installed")
  return()
endif()

list(JOIN missing " " names)
find_program(APT_GET apt-get NO_CACHE)
execute_process(COMMAND id -u OUTPUT_VARIABLE uid
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT APT_GET OR NOT uid STREQUAL "0")
  message("skipped: the tests that need them are skipped "
          "(as root: apt-get install ${names})")
  return()
endif()
message(STATUS "Installing ${names} with apt-get")
execute_process(COMMAND ${APT_GET} update -qq COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env DEBIAN_FRONTEND=noninteractive
                        ${APT_GET} install -y -qq
                        ${missing}
                COMMAND_ERROR_IS_FATAL ANY)
