# Writes what a package says of the code inside its program: for Linux,
# NOTICES_FILE is /usr/share/doc/pyramid/copyright in Debian's machine-
# readable format (copyright-format 1.0); for Windows, a plain text for the
# .zip, with Windows line ends. PYRAMID_LINKS names the components of other projects linked into
# the program (cmake/components.json); PYRAMID_LICENSE is set to the SPDX
# expression of all that the program holds.

file(READ ${PROJECT_SOURCE_DIR}/cmake/components.json components)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/cmake/components.json)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE copyright_line
     REGEX "^Copyright" LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright (\\([cC]\\) )?" "" project_holder
       "${copyright_line}")
# The license's text below its copyright line.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE mit)
string(FIND "${mit}" "${copyright_line}" at)
string(LENGTH "${copyright_line}" length)
math(EXPR at "${at} + ${length}")
string(SUBSTRING "${mit}" ${at} -1 mit)
string(STRIP "${mit}" mit)

# A text as the body of a field: each line indented by one blank, an empty
# line as " .".
function(field_body text out)
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(REPLACE "\n" "\n " text " ${text}")
  string(REPLACE "\n \n" "\n .\n" text "${text}")
  string(REPLACE "\n \n" "\n .\n" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(PYRAMID_LICENSE MIT)
set(paragraphs "")
set(license_paragraphs "")
set(licenses "")
set(windows "")
set(windows_list "")
foreach(component IN LISTS PYRAMID_LINKS)
  foreach(key summary spdx debian notice)
    string(JSON ${key} GET "${components}" components ${component} ${key})
  endforeach()
  string(JSON count LENGTH "${components}" components ${component} copyright)
  math(EXPR last "${count} - 1")
  set(holders "")
  foreach(index RANGE ${last})
    string(JSON holder GET "${components}" components ${component} copyright
           ${index})
    list(APPEND holders "${holder}")
  endforeach()
  file(READ ${PROJECT_SOURCE_DIR}/${notice} text)
  if(NOT " AND ${PYRAMID_LICENSE} AND " MATCHES " AND ${spdx} AND ")
    string(APPEND PYRAMID_LICENSE " AND ${spdx}")
  endif()
  list(JOIN holders "\n           " holders_field)
  string(APPEND paragraphs "Files: linked/${component}/*
Copyright: ${holders_field}
License: ${debian}
Comment: ${summary}.

")
  if(NOT debian STREQUAL "MIT" AND NOT debian IN_LIST licenses)
    list(APPEND licenses "${debian}")
    field_body("${text}" body)
    string(APPEND license_paragraphs "License: ${debian}\n${body}\n\n")
  endif()
  list(JOIN holders ", " holders_line)
  string(APPEND windows_list "- ${summary}: ${spdx}\n")
  string(APPEND windows "\n\n${summary}\n\nCopyright ${holders_line}\n\n"
         "${text}")
endforeach()

if(WIN32)
  set(text "pyramid.exe holds pyramid's own code (MIT, see LICENSE.txt) and, \
linked in
when it was built, code of these projects:

${windows_list}
Their notices follow, as their licenses ask.${windows}")
  # With Windows line ends, as the .zip's other texts.
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${NOTICES_FILE} "${text}")
else()
  field_body("${mit}" mit_body)
  set(text "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}
Source: ${PROJECT_NAME}-${PROJECT_VERSION}.tar.gz, the source archive
 published with these packages, made by cmake -P cmake/release.cmake
Comment: The program, /usr/bin/pyramid, is linked statically with code of
 the other projects that the paragraphs whose Files are under linked/ name.
 That code is not in the source archive: it came from the build machine's
 Debian packages, and the bill of materials published with the release
 names their versions.

Files: *
Copyright: ${project_holder}
License: MIT

${paragraphs}License: MIT
${mit_body}

${license_paragraphs}")
  string(REGEX REPLACE "\n+$" "\n" text "${text}")
  file(WRITE ${NOTICES_FILE} "${text}")
endif()
