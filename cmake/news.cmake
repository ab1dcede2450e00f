# Reads NEWS.md, the one source of a release's facts. A release there is a
# heading "## VERSION (YYYY-MM-DD)", newest first, and a list of items, each
# "- " and its text, continued on lines indented by two blanks.
#
# Sets, from the newest release: PYRAMID_NEWS_VERSION, PYRAMID_NEWS_DATE
# (YYYY-MM-DD), PYRAMID_NEWS_EPOCH (its midnight UTC in seconds since 1970)
# and PYRAMID_NEWS_MANUAL_DATE ("December 15, 2026", as a manual page gives
# it). Writes every release as the packages' changelogs: CHANGELOG_DEBIAN in
# the format of a Debian native package's changelog, and CHANGELOG_RPM as an
# RPM spec's %changelog, both naming PYRAMID_MAINTAINER.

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

# The days from 1970-01-01 to a date of the Gregorian calendar (after 1970),
# counting years from March, so that a leap day ends its year.
function(days_since_1970 year month day out)
  if(month LESS 3)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR march_month "(${month} + 9) % 12")
  math(EXPR number "${year} * 365 + ${year} / 4 - ${year} / 100 \
                    + ${year} / 400 + (153 * ${march_month} + 2) / 5 \
                    + ${day} - 1 - 719468")
  set(${out} ${number} PARENT_SCOPE)
endfunction()

set(days Sun Mon Tue Wed Thu Fri Sat)
set(months January February March April May June July August September
    October November December)
set(debian "")
set(rpm "")
set(trailer "")
set(separator "")
unset(PYRAMID_NEWS_VERSION)
foreach(line IN LISTS news)
  if(line MATCHES "^## ([^ ]+) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
    set(version ${CMAKE_MATCH_1})
    set(year ${CMAKE_MATCH_2})
    set(date ${CMAKE_MATCH_2}-${CMAKE_MATCH_3}-${CMAKE_MATCH_4})
    math(EXPR month "${CMAKE_MATCH_3}")
    math(EXPR day "${CMAKE_MATCH_4}")
    weekday(${year} ${month} ${day} weekday)
    list(GET days ${weekday} weekday)
    math(EXPR index "${month} - 1")
    list(GET months ${index} month_name)
    string(SUBSTRING ${month_name} 0 3 short_month)
    if(NOT DEFINED PYRAMID_NEWS_VERSION)
      set(PYRAMID_NEWS_VERSION ${version})
      set(PYRAMID_NEWS_DATE ${date})
      set(PYRAMID_NEWS_MANUAL_DATE "${month_name} ${day}, ${year}")
      days_since_1970(${year} ${month} ${day} since)
      math(EXPR PYRAMID_NEWS_EPOCH "${since} * 86400")
    endif()
    string(APPEND debian "${trailer}"
           "${PROJECT_NAME} (${version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${PYRAMID_MAINTAINER}  ${weekday}, ${day} \
${short_month} ${year} 00:00:00 +0000\n\n")
    string(APPEND rpm "${separator}* ${weekday} ${short_month} ${day} ${year} "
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
if(NOT DEFINED PYRAMID_NEWS_VERSION)
  message(FATAL_ERROR "NEWS.md has no release: a heading "
                      "\"## VERSION (YYYY-MM-DD)\" is wanted")
endif()
string(REGEX REPLACE "\n\n$" "\n" trailer "${trailer}")
# Written only when they change, so that a new configure rebuilds nothing.
file(WRITE ${CHANGELOG_DEBIAN}.new "${debian}${trailer}")
file(WRITE ${CHANGELOG_RPM}.new "${rpm}")
foreach(changelog ${CHANGELOG_DEBIAN} ${CHANGELOG_RPM})
  file(COPY_FILE ${changelog}.new ${changelog} ONLY_IF_DIFFERENT)
  file(REMOVE ${changelog}.new)
endforeach()
