# Writes NEWS.md's releases as the packages' changelogs: CHANGELOG_DEBIAN in
# the format of a Debian native package's changelog, and CHANGELOG_RPM as an
# RPM spec's %changelog. A release there is a heading "## VERSION (YYYY-MM-DD)"
# and a list of items, each "- " and its text, continued on lines indented by
# two blanks. (No semicolons: CMake would split the line there.)

file(STRINGS ${PROJECT_SOURCE_DIR}/NEWS.md news)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/NEWS.md)

# The day of the week of a date, by Sakamoto's method: 0 is Sunday.
function(weekday year month day out)
  set(shifts 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET shifts ${index} shift)
  if(month LESS 3)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR number "(${year} + ${year} / 4 - ${year} / 100 + ${year} / 400 \
                    + ${shift} + ${day}) % 7")
  set(${out} ${number} PARENT_SCOPE)
endfunction()

set(days Sun Mon Tue Wed Thu Fri Sat)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(debian "")
set(rpm "")
set(trailer "")
set(separator "")
foreach(line IN LISTS news)
  if(line MATCHES "^## ([^ ]+) \\(([0-9]+)-([0-9]+)-([0-9]+)\\)$")
    set(version ${CMAKE_MATCH_1})
    set(year ${CMAKE_MATCH_2})
    math(EXPR month "${CMAKE_MATCH_3}")
    math(EXPR day "${CMAKE_MATCH_4}")
    weekday(${year} ${month} ${day} weekday)
    list(GET days ${weekday} weekday)
    math(EXPR index "${month} - 1")
    list(GET months ${index} month)
    string(APPEND debian "${trailer}"
           "${PROJECT_NAME} (${version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${PYRAMID_MAINTAINER}  ${weekday}, ${day} ${month} \
${year} 00:00:00 +0000\n\n")
    string(APPEND rpm "${separator}* ${weekday} ${month} ${day} ${year} "
           "${PYRAMID_MAINTAINER} - ${version}-1\n")
    set(separator "\n")
  elseif(line MATCHES "^- (.*)")
    string(APPEND debian "  * ${CMAKE_MATCH_1}\n")
    string(APPEND rpm "- ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  (.*)")
    string(APPEND debian "    ${CMAKE_MATCH_1}\n")
    string(APPEND rpm "  ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n\n$" "\n" trailer "${trailer}")
# Written only when they change, so that a new configure rebuilds nothing.
file(WRITE ${CHANGELOG_DEBIAN}.new "${debian}${trailer}")
file(WRITE ${CHANGELOG_RPM}.new "${rpm}")
foreach(changelog ${CHANGELOG_DEBIAN} ${CHANGELOG_RPM})
  file(COPY_FILE ${changelog}.new ${changelog} ONLY_IF_DIFFERENT)
  file(REMOVE ${changelog}.new)
endforeach()
