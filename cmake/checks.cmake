# Checks of what a builder may set, made before anything is built, by the
# configure step and by the release command alike. Each refuses a value in
# one line that says what is wanted (a message that starts with a blank is
# not wrapped).

# The control characters, as a range of a regular expression's bracket:
# 1 to 31, and 127.
string(ASCII 1 pyramid_first_control)
string(ASCII 31 pyramid_last_control)
string(ASCII 127 pyramid_delete)
set(PYRAMID_CONTROL_CHARACTERS
    "${pyramid_first_control}-${pyramid_last_control}${pyramid_delete}")

# The packages' maintainer: "Name <address>", as Debian's and RPM's fields
# take it. It goes into files that CMake, CPack, dpkg and rpmbuild each read
# in their own way, so the characters that any of them would take for
# something else are refused: control characters (a line end would start a
# field of its own), " \ $ ; [ ] (CMake), % (an rpm macro), < > @ outside
# the address, and a comma, which would part two maintainers in Debian's
# field.
function(pyramid_check_maintainer value)
  set(control "${PYRAMID_CONTROL_CHARACTERS}")
  set(name "[^][${control}\"\\\\$;%<>@, ][^][${control}\"\\\\$;%<>@,]*")
  set(address "[^][${control}\"\\\\$;%<>@ ]+@[^][${control}\"\\\\$;%<>@ ]+")
  if(NOT value MATCHES "^${name} <${address}>$" OR value MATCHES "  <")
    message(FATAL_ERROR " PYRAMID_MAINTAINER must be \"Name <address>\", "
            "such as \"Ada Lovelace <ada@example.net>\": one blank before "
            "the <, no control characters, and none of \" \\ $ ; % [ ] < > "
            "@ , in the name")
  endif()
endfunction()

# The packages' time, SOURCE_DATE_EPOCH: seconds since 1970 in the range
# that every package holds as it is. A .zip counts from 1980, and an RPM
# keeps 32 bits, which some of its readers take as signed.
function(pyramid_check_epoch value)
  if(NOT value MATCHES "^[0-9]+$" OR value LESS 315532800
     OR value GREATER 2147483647)
    message(FATAL_ERROR " SOURCE_DATE_EPOCH must be a whole number of "
            "seconds from 315532800 to 2147483647 (1980-01-01 to "
            "2038-01-19, UTC)")
  endif()
endfunction()

# A Python 3 that has python3-debian, which the release's scripts read
# Debian's files with: the first of the candidates given, then Debian's own;
# empty when there is none.
function(pyramid_python_with_debian out)
  foreach(python ${ARGN} /usr/bin/python3)
    execute_process(COMMAND ${python} -c "import debian"
                    RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
    if(NOT failed)
      set(${out} ${python} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# A script run with cmake -P: CMake hands what follows -P to the script as
# arguments, which would be lost, so an option there is refused, and the
# example (its parts joined) shows where options go; who is the command.
function(pyramid_check_script_arguments who)
  list(JOIN ARGN "" example)
  math(EXPR last "${CMAKE_ARGC} - 1")
  set(script "")
  foreach(index RANGE 1 ${last})
    if(script AND index GREATER script)
      message(FATAL_ERROR " ${who}: \"${CMAKE_ARGV${index}}\" after -P "
              "is not read: put options before it, as in ${example}")
    elseif(NOT script AND CMAKE_ARGV${index} STREQUAL "-P")
      math(EXPR script "${index} + 1")
    endif()
  endforeach()
endfunction()

# Runs a script of scripts/release/ or scripts/rebuild/ with a Python 3 that
# has python3-debian, its modules found in scripts/release/ and
# scripts/any-build/, with the ARGS given and, as --name=value, each
# PYRAMID_NAME that the caller set of the OPTIONS named; a failure ends the
# command, as WHO, saying FAILURE. Every other -DPYRAMID_NAME the caller gave,
# which the command does not know (it takes the OPTIONS and those named as
# KNOWN, which the script reads itself), is handed to the script, which refuses
# it before anything else.
function(pyramid_run_python who script failure)
  cmake_parse_arguments(run "" "" "ARGS;OPTIONS;KNOWN" ${ARGN})
  set(known ${run_OPTIONS} ${run_KNOWN})
  set(unknown "")
  set(previous "")
  math(EXPR last "${CMAKE_ARGC} - 1")
  foreach(index RANGE 1 ${last})
    # -DNAME=value, -DNAME:TYPE=value, or -D and NAME=value apart.
    set(argument "${CMAKE_ARGV${index}}")
    if(previous STREQUAL "-D")
      set(argument "-D${argument}")
    endif()
    set(previous "${CMAKE_ARGV${index}}")
    if(argument MATCHES "^-DPYRAMID_([^=:]*)")
      if(NOT CMAKE_MATCH_1 IN_LIST known)
        list(APPEND unknown "PYRAMID_${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
  if(unknown)
    list(TRANSFORM known PREPEND PYRAMID_)
    list(JOIN unknown "," unknown)
    list(JOIN known "," known)
    list(APPEND run_ARGS "--unknown-options=${unknown}"
         "--known-options=${known}")
  endif()
  find_program(python NAMES python3 NO_CACHE)
  pyramid_python_with_debian(PYTHON ${python})
  if(NOT PYTHON)
    message(FATAL_ERROR " ${who}: Python 3 with python3-debian is needed "
            "(apt-get install python3 python3-debian)")
  endif()
  foreach(option IN LISTS run_OPTIONS)
    if(DEFINED PYRAMID_${option})
      string(TOLOWER "${option}" name)
      string(REPLACE "_" "-" name "${name}")
      # A ; is part of the value (a PKCS#11 URI holds them), not a list's.
      string(REPLACE ";" "\\;" value "${PYRAMID_${option}}")
      list(APPEND run_ARGS "--${name}=${value}")
    endif()
  endforeach()
  get_filename_component(scripts "${script}" DIRECTORY)
  get_filename_component(scripts "${scripts}" DIRECTORY)
  set(modules "${scripts}/release:${scripts}/any-build")
  if(DEFINED ENV{PYTHONPATH})
    string(APPEND modules ":$ENV{PYTHONPATH}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PYTHONPATH=${modules}"
                          ${PYTHON} ${script} ${run_ARGS}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR " ${who}: ${failure}")
  endif()
endfunction()
