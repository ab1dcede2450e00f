# Readies the Windows tests: builds the Windows program and its .zip with the
# windows preset into BINARY_DIR, and sets up the Wine prefix named by
# WINEPREFIX.
# Run as: cmake -DSOURCE_DIR=<project> -DBINARY_DIR=<dir> -P windows_setup.cmake
#
# Where the cross compiler or Wine is missing, they are installed if we may
# (as root, with apt-get); otherwise the tests are skipped. Either way, no
# program of an earlier run is left for them to test.

set(packages g++-mingw-w64-x86-64 wine wine64)

macro(find_tools)
  find_program(MINGW_CXX x86_64-w64-mingw32-g++ NO_CACHE)
  find_program(WINE wine NO_CACHE)
  set(tools_found FALSE)
  if(MINGW_CXX AND WINE)
    set(tools_found TRUE)
  endif()
endmacro()

file(REMOVE ${BINARY_DIR}/pyramid.exe)
file(GLOB zips ${BINARY_DIR}/*.zip)
if(zips)
  file(REMOVE ${zips})
endif()

find_tools()
if(NOT tools_found)
  find_program(APT_GET apt-get NO_CACHE)
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(APT_GET AND uid STREQUAL "0")
    message(STATUS "Installing ${packages} with apt-get")
    execute_process(COMMAND ${APT_GET} update -qq)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env
                            DEBIAN_FRONTEND=noninteractive
                            ${APT_GET} install -y -qq ${packages})
    find_tools()
  endif()
endif()
if(NOT tools_found)
  list(JOIN packages " " names)
  message("skipped: the Windows tests need ${names}"
          " (apt-get install ${names})")
  return()
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --preset windows -B ${BINARY_DIR}
                COMMAND_ECHO STDOUT WORKING_DIRECTORY ${SOURCE_DIR}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR}
                COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -B ${BINARY_DIR}
                COMMAND_ECHO STDOUT WORKING_DIRECTORY ${BINARY_DIR}
                COMMAND_ERROR_IS_FATAL ANY)

# Wine's server quits as soon as its last program ends, and a program that
# starts in that moment fails ("recvmsg: Connection reset by peer"). So one
# server, kept for 60 idle seconds, serves all the tests. It is started anew
# each time, after Wine's first start in the prefix (which takes seconds, and
# is done once, here), and outlives this script: nothing of ours may hold its
# output open.
get_filename_component(wine_bin ${WINE} DIRECTORY)
set(server ${wine_bin}/wineserver)
execute_process(COMMAND ${server} --kill)
execute_process(COMMAND ${server} --wait)
execute_process(COMMAND ${wine_bin}/wineboot --init RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "wineboot failed in $ENV{WINEPREFIX}")
endif()
execute_process(COMMAND ${server} --wait)
execute_process(COMMAND ${server} --persistent=60
                OUTPUT_FILE /dev/null ERROR_FILE /dev/null
                COMMAND_ERROR_IS_FATAL ANY)
