# Readies the tests of a platform that a release ships: builds its PRESET
# into BINARY_DIR, and the tests' helpers with its TOOLCHAIN into
# BINARY_DIR/helpers, and readies the EMULATOR that runs it here, if any
# (Wine: a prefix of its own, named by WINEPREFIX).
# Run as: cmake -DPRESET=<preset> -DSOURCE_DIR=<project> -DBINARY_DIR=<dir>
#               -DTOOLCHAIN=<file> -DCOMPILER=<compiler> -DEMULATOR=<command>
#               -DPACKING=<packaging commands> -DNEEDS=<Debian packages>
#               -P platform_setup.cmake
#
# The tools setup, run before, installs what is missing where it may; if the
# compiler, the emulator or a packaging tool is still missing, the tests are
# skipped. Either way, no program of an earlier run is left for them to test.

file(REMOVE_RECURSE ${BINARY_DIR})

# What it takes to build, pack and run the platform's programs.
separate_arguments(packing UNIX_COMMAND "${PACKING}")
set(tools ${COMPILER} ${EMULATOR} ${packing})
set(lacking "")
foreach(tool IN LISTS tools)
  find_program(found ${tool} NO_CACHE)
  if(NOT found)
    list(APPEND lacking ${tool})
  endif()
  unset(found)
endforeach()
if(lacking)
  list(JOIN lacking " " lacking)
  message("skipped: the ${PRESET} tests need ${lacking} (as root: "
          "apt-get install ${NEEDS})")
  return()
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --preset ${PRESET} -B ${BINARY_DIR}
                COMMAND_ECHO STDOUT WORKING_DIRECTORY ${SOURCE_DIR}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR}
                COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -B ${BINARY_DIR}
                COMMAND_ECHO STDOUT WORKING_DIRECTORY ${BINARY_DIR}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/helpers
                        -B ${BINARY_DIR}/helpers --toolchain ${TOOLCHAIN}
                        -DPYRAMID_PLATFORM=${PRESET}
                        -DCMAKE_BUILD_TYPE=Release
                COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR}/helpers
                COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)

get_filename_component(emulator_name "${EMULATOR}" NAME)
if(NOT emulator_name MATCHES "^wine")
  return()
endif()
# Wine's server quits as soon as its last program ends, and a program that
# starts in that moment fails ("recvmsg: Connection reset by peer"). So one
# server, kept for 60 idle seconds, serves all the tests. It is started anew
# each time, after Wine's first start in the prefix (which takes seconds, and
# is done once, here), and outlives this script: nothing of ours may hold its
# output open.
find_program(emulator ${EMULATOR} NO_CACHE)
get_filename_component(wine_bin ${emulator} DIRECTORY)
set(server ${wine_bin}/wineserver)
execute_process(COMMAND ${server} --kill)
execute_process(COMMAND ${server} --wait)
execute_process(COMMAND ${emulator} wineboot --init RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "wineboot failed in $ENV{WINEPREFIX}")
endif()
# No display: Wine's desktop process, which the first program after a start
# begins, would look for one and say it found none on that program's
# standard error (Wine 10: "error: XDG_RUNTIME_DIR is invalid or not set").
execute_process(COMMAND ${emulator} reg add HKCU\\Software\\Wine\\Drivers
                        /v Graphics /d null /f
                RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
if(failed)
  message(FATAL_ERROR "Wine's display could not be turned off in "
          "$ENV{WINEPREFIX}")
endif()
execute_process(COMMAND ${server} --wait)
execute_process(COMMAND ${server} --persistent=60
                OUTPUT_FILE /dev/null ERROR_FILE /dev/null
                COMMAND_ERROR_IS_FATAL ANY)
