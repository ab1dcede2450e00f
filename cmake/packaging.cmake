# What `cmake --install` installs and how CPack packs it: a .deb, an .rpm and a
# .tar.gz for Linux, a .zip and an MSI for Windows. CPack stages the files, and
# scripts/any-build/pack.py packs them, each format with the tool made for it,
# so that every package reproduces byte for byte.

include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/checks.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/platforms.cmake)

# The build's record, pyramid.json in its folder, is built up in the
# variable record: each of these sets a member of it, key, to a text, a
# CMake list (as a JSON array of texts) or a JSON value as it stands.
function(pyramid_json_text out text)
  foreach(special "\\" "\"")
    string(REPLACE "${special}" "\\${special}" text "${text}")
  endforeach()
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()
function(pyramid_record kind key value)
  if(kind STREQUAL "text")
    pyramid_json_text(value "${value}")
  elseif(kind STREQUAL "list")
    set(items "")
    foreach(item IN LISTS value)
      pyramid_json_text(item "${item}")
      list(APPEND items "${item}")
    endforeach()
    list(JOIN items ", " items)
    set(value "[${items}]")
  endif()
  string(JSON record SET "${record}" ${key} "${value}")
  set(record "${record}" PARENT_SCOPE)
endfunction()
# Writes the record, keeping what the link added to it
# (scripts/any-build/notices.py), and only when it changes.
function(pyramid_write_record)
  if(EXISTS ${PYRAMID_RECORD})
    file(READ ${PYRAMID_RECORD} old)
    string(JSON linked ERROR_VARIABLE missing GET "${old}" linked)
    if(NOT missing)
      string(JSON record SET "${record}" linked "${linked}")
    endif()
  endif()
  file(WRITE ${PYRAMID_RECORD}.new "${record}\n")
  file(COPY_FILE ${PYRAMID_RECORD}.new ${PYRAMID_RECORD} ONLY_IF_DIFFERENT)
  file(REMOVE ${PYRAMID_RECORD}.new)
endfunction()

# Who publishes the packages: whoever does sets this to their own name and
# address. The default is a placeholder; nobody reads mail there.
set(PYRAMID_MAINTAINER "pyramid maintainers <pyramid@example.org>"
    CACHE STRING "Maintainer of the packages, as Name <address>")
pyramid_check_maintainer("${PYRAMID_MAINTAINER}")

# The release's facts from NEWS.md, its changelogs and the manual page's
# date: scripts/any-build/news.py, which needs Python 3 alone.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(STATUS "Python 3 was not found (apt-get install python3): the "
          "manual page and the packages are left out")
  install(TARGETS pyramid)
  return()
endif()
set(doc ${PROJECT_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${doc})
set(news_py ${PROJECT_SOURCE_DIR}/scripts/any-build/news.py)
execute_process(COMMAND ${Python3_EXECUTABLE} ${news_py}
                        ${PROJECT_SOURCE_DIR}/NEWS.md ${PYRAMID_MAINTAINER}
                        ${doc}/changelog ${doc}/rpm-changelog
                OUTPUT_VARIABLE news ERROR_VARIABLE why
                RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
if(failed)
  string(STRIP "${why}" why)
  message(FATAL_ERROR " ${why}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/NEWS.md ${news_py}
             ${PROJECT_SOURCE_DIR}/scripts/any-build/tools.py)
string(REPLACE "\n" ";" news "${news}")
list(GET news 2 PYRAMID_NEWS_EPOCH)
list(GET news 3 PYRAMID_NEWS_MANUAL_DATE)

# Every file in a package carries the time of the release, midnight UTC of
# its day in NEWS.md, or the builder's SOURCE_DATE_EPOCH; never the build's.
set(PYRAMID_EPOCH ${PYRAMID_NEWS_EPOCH})
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(PYRAMID_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
endif()
pyramid_check_epoch("${PYRAMID_EPOCH}")
# Stripping a Windows program stamps it with the time, unless
# SOURCE_DATE_EPOCH gives one.
install(CODE "set(ENV{SOURCE_DATE_EPOCH} ${PYRAMID_EPOCH})")

# Folders that `cmake --install` makes are 755 at most: a umask that takes more
# away still applies, as to any install. (scripts/any-build/pack.py sets the
# packages' modes.)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE
    OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(WIN32)
  # A folder to unpack anywhere: the program, its license, the notices of
  # what is linked into it and a read-me, the texts with Windows line ends.
  install(TARGETS pyramid RUNTIME DESTINATION .)
  configure_file(LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(doc/README.windows.txt README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/LICENSE.txt
                ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
  install(FILES ${PROJECT_BINARY_DIR}/NOTICES.txt DESTINATION . OPTIONAL)
else()
  install(TARGETS pyramid RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The manual page and the changelog, compressed as Debian does: no name
  # or time stamp, and none of the builder's GZIP options. (Here, not in a
  # build step: a build step's output may not have a # in its path.)
  configure_file(doc/pyramid.1 ${doc}/pyramid.1 @ONLY)
  foreach(text pyramid.1 changelog)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=GZIP
                            gzip -9nc ${doc}/${text}
                    OUTPUT_FILE ${doc}/${text}.gz.new
                    COMMAND_ERROR_IS_FATAL ANY)
    file(COPY_FILE ${doc}/${text}.gz.new ${doc}/${text}.gz ONLY_IF_DIFFERENT)
    file(REMOVE ${doc}/${text}.gz.new)
  endforeach()
  install(FILES ${doc}/pyramid.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${doc}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
          OPTIONAL)
  install(FILES ${doc}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The notices are read from Debian's copyright files with python3-debian,
# which Debian's own Python has; the packages need them.
pyramid_python_with_debian(PYRAMID_PYTHON ${Python3_EXECUTABLE})
if(NOT PYRAMID_PYTHON)
  message(STATUS "Python 3 with python3-debian was not found (apt-get "
          "install python3-debian): the notices and the packages are left "
          "out")
  return()
endif()

# This build's platform: the row of cmake/platforms.json that its toolchain
# file names, or else the row of its system and processor, whose names its
# packages take. A build for a platform outside the table builds, installs
# and tests the program all the same, and makes no packages.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" processor)
set(platform "${PYRAMID_PLATFORM}")
if(NOT platform)
  pyramid_platform_of("${CMAKE_SYSTEM_NAME}" "${processor}" platform)
endif()
if(platform)
  pyramid_platform(${platform} platform)
  set(processor ${platform_processor})
endif()
# The code of other projects linked into the program, which the packages'
# notices name: the row's, where its toolchain file builds it; elsewhere on
# Linux, the system's C library's.
set(PYRAMID_LINKS "")
if(PYRAMID_PLATFORM)
  set(PYRAMID_LINKS ${platform_links})
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(PYRAMID_LINKS glibc libgcc)
  if(NOT PYRAMID_LINKAGE STREQUAL "dynamic")
    list(APPEND PYRAMID_LINKS libgcc-soft-fp)
  endif()
endif()
# scripts/any-build/notices.py writes them once the program is linked, from
# what the linker's map shows it holds, with the SPDX expression of it all, for
# the RPM. Where it cannot tell what the program holds (no dpkg, a compiler not
# installed from Debian's packages), it says so in a line and the build goes
# on: only packing needs the notices.
if(WIN32)
  set(notices windows)
  set(NOTICES_FILE ${PROJECT_BINARY_DIR}/NOTICES.txt)
else()
  set(notices debian)
  set(NOTICES_FILE ${doc}/copyright)
endif()
# This build's record, pyramid.json: what configuring learns (written below),
# and what the linker put into the program, which scripts/any-build/notices.py
# adds once it is linked. Packing, the release and the tests read it.
set(PYRAMID_RECORD ${PROJECT_BINARY_DIR}/pyramid.json)
add_custom_command(TARGET pyramid POST_BUILD
                   COMMAND ${PYRAMID_PYTHON}
                           ${PROJECT_SOURCE_DIR}/scripts/any-build/notices.py
                           ${PYRAMID_RECORD}
                   VERBATIM)
file(GLOB quotes ${PROJECT_SOURCE_DIR}/doc/notices/*)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/cmake/components.json
             ${PROJECT_SOURCE_DIR}/scripts/any-build/notices.py
             ${PROJECT_SOURCE_DIR}/scripts/any-build/linked.py
             ${PROJECT_SOURCE_DIR}/scripts/any-build/tools.py ${quotes})


set(description
    "pyramid asks for a size, reads a whole number from standard input and
draws an inverted pyramid of asterisks: the widest row on top, each row
below indented by one more blank and two asterisks narrower, down to a
single asterisk.")
# Programs in packages carry no symbols or debug information; the build
# tree's program keeps them, for debugging.
set(CPACK_STRIP_FILES ON)
# What configuring learns, in the record: the release's facts, what the
# program links, where the build puts its map and notices, and, for a
# platform of the table, its row and the files it ships, each of a format
# that its row names.
set(record "{}")
pyramid_record(text source "${PROJECT_SOURCE_DIR}")
pyramid_record(text version "${PROJECT_VERSION}")
pyramid_record(text copyright "${copyright}")
list(GET news 1 date)
pyramid_record(text date "${date}")
pyramid_record(json epoch "${PYRAMID_EPOCH}")
pyramid_record(text maintainer "${PYRAMID_MAINTAINER}")
pyramid_record(text linkage "${PYRAMID_LINKAGE}")
pyramid_record(list links "${PYRAMID_LINKS}")
set(libc "${PYRAMID_LIBC}")
if(NOT libc AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(libc glibc)
elseif(NOT libc)
  set(libc "${platform_libc}")
endif()
pyramid_record(text libc "${libc}")
pyramid_record(text notices "${NOTICES_FILE}")
pyramid_record(text notices_format "${notices}")
set(map null)
if(NOT CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
  pyramid_json_text(map
    "${PROJECT_BINARY_DIR}/pyramid${CMAKE_EXECUTABLE_SUFFIX}.map")
endif()
pyramid_record(json map "${map}")
pyramid_record(json platform null)
pyramid_record(json row null)
pyramid_record(json files [])
# The packages are named for the target's platform, whatever the build
# machine is (cmake/platforms.json): its processor in the .tar.gz's and
# .zip's names and in RPM's, its name in Debian's.
if(NOT platform)
  pyramid_write_record()
  pyramid_platforms(names)
  list(JOIN names ", " names)
  message(STATUS "Packages are made only for the platforms of "
          "cmake/platforms.json (${names}): this build makes none")
  return()
endif()
pyramid_record(text platform "${platform_name}")
string(JSON row GET "${pyramid_platforms_json}" platforms ${platform_name})
pyramid_record(json row "${row}")
string(TOLOWER "${CMAKE_SYSTEM_NAME}" system)
set(CPACK_PACKAGE_FILE_NAME
    ${PROJECT_NAME}-${PROJECT_VERSION}-${system}-${processor})
set(files "[]")
foreach(format IN LISTS platform_formats)
  pyramid_format_file(${format} ${platform_name} ${CPACK_PACKAGE_FILE_NAME}
                      file)
  string(JSON hosts ERROR_VARIABLE everywhere GET "${pyramid_formats_json}"
         formats ${format} hosts)
  if(NOT everywhere AND NOT hosts MATCHES "\"${CMAKE_HOST_SYSTEM_NAME}\"")
    string(REGEX REPLACE "[][\" ]" "" hosts "${hosts}")
    message(STATUS "${file} is made on ${hosts} alone, where its maker "
            "runs: this build leaves it out")
    continue()
  endif()
  string(JSON index LENGTH "${files}")
  string(JSON files SET "${files}" ${index}
         "{\"name\": \"${file}\", \"format\": \"${format}\"}")
endforeach()
pyramid_record(json files "${files}")
if(WIN32)
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
else()
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  string(APPEND description "\n\nThis build runs on ${platform_machines}.")
endif()
# What scripts/any-build/pack.py needs to know beside the files: what the
# packages say of themselves.
set(pack_name ${PROJECT_NAME})
set(pack_summary ${PROJECT_DESCRIPTION})
set(pack_summary_rpm ${PYRAMID_SUMMARY})
set(pack_description ${description})
set(pack_section utils)
set(pack_folder ${CPACK_PACKAGE_FILE_NAME})
set(pack_changelog_debian ${doc}/changelog)
set(pack_changelog_rpm ${doc}/rpm-changelog)
set(pack_license_file /usr/${CMAKE_INSTALL_DOCDIR}/copyright)
set(pack_lintian_overrides ${PROJECT_SOURCE_DIR}/cmake/lintian-overrides)
set(pack "{}")
foreach(field name summary summary_rpm description section folder
              changelog_debian changelog_rpm license_file lintian_overrides)
  pyramid_json_text(value "${pack_${field}}")
  string(JSON pack SET "${pack}" ${field} "${value}")
endforeach()
pyramid_record(json pack "${pack}")
pyramid_write_record()
set(CPACK_GENERATOR External)
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/pack.cmake)
# What cmake/pack.cmake hands to scripts/any-build/pack.py: the record.
set(CPACK_PYRAMID_PYTHON ${PYRAMID_PYTHON})
set(CPACK_PYRAMID_PACK ${PROJECT_SOURCE_DIR}/scripts/any-build/pack.py)
set(CPACK_PYRAMID_RECORD ${PYRAMID_RECORD})
include(CPack)
