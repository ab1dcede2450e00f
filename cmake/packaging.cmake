# What `cmake --install` installs and how CPack packs it: a .deb, an .rpm and
# a .tar.gz for Linux, a .zip for Windows. Every package reproduces byte for
# byte: cmake/stage.cmake readies CPack's staging folder, and
# cmake/fix_packages.cmake sets what CPack took from the builder.

include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/checks.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/platforms.cmake)

# Who publishes the packages: whoever does sets this to their own name and
# address. The default is a placeholder; nobody reads mail there.
set(PYRAMID_MAINTAINER "pyramid maintainers <pyramid@example.org>"
    CACHE STRING "Maintainer of the packages, as Name <address>")
pyramid_check_maintainer("${PYRAMID_MAINTAINER}")

# The release's facts from NEWS.md, and its changelogs.
set(doc ${PROJECT_BINARY_DIR}/doc)
set(CHANGELOG_DEBIAN ${doc}/changelog)
set(CHANGELOG_RPM ${doc}/rpm-changelog)
include(${CMAKE_CURRENT_LIST_DIR}/news.cmake)

# This build's platform, and the code of other projects linked into its
# program, which the packages' notices name. A build for this machine that
# is not in the table links glibc.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" processor)
string(REGEX REPLACE "^amd64$" "x86_64" processor "${processor}")
string(REGEX REPLACE "^arm64$" "aarch64" processor "${processor}")
get_filename_component(toolchain "${CMAKE_TOOLCHAIN_FILE}" NAME)
pyramid_platform_of("${toolchain}" ${processor} platform)
set(PYRAMID_LINKS ${platform_links})
if(NOT toolchain)
  set(PYRAMID_LINKS glibc libgcc)
  if(PYRAMID_STATIC)
    list(APPEND PYRAMID_LINKS libgcc-soft-fp)
  endif()
endif()
if(WIN32)
  set(NOTICES_FILE ${PROJECT_BINARY_DIR}/NOTICES.txt)
else()
  set(NOTICES_FILE ${doc}/copyright)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/notices.cmake)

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

# Folders that `cmake --install` makes are 755 at most: a umask that takes
# more away still applies, as to any install. (The packages' folders are
# set to 755 by cmake/stage.cmake.)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE
    OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(WIN32)
  # A folder to unpack anywhere: the program, its license, the notices of
  # what is linked into it and a read-me, the texts with Windows line ends.
  install(TARGETS pyramid RUNTIME DESTINATION .)
  configure_file(LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(doc/README.windows.txt README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/LICENSE.txt
                ${PROJECT_BINARY_DIR}/NOTICES.txt
                ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
else()
  install(TARGETS pyramid RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The manual page and the changelog, compressed as Debian does: no name
  # or time stamp.
  configure_file(doc/pyramid.1 ${doc}/pyramid.1 @ONLY)
  foreach(text pyramid.1 changelog)
    add_custom_command(OUTPUT ${doc}/${text}.gz
                       COMMAND gzip -9nkf ${doc}/${text}
                       DEPENDS ${doc}/${text} VERBATIM)
  endforeach()
  add_custom_target(compressed ALL
                    DEPENDS ${doc}/pyramid.1.gz ${doc}/changelog.gz)
  install(FILES ${doc}/pyramid.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${doc}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${doc}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_VENDOR "the pyramid authors")
set(CPACK_PACKAGE_CONTACT ${PYRAMID_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION
    "pyramid asks for a size, reads a whole number from standard input and
draws an inverted pyramid of asterisks: the widest row on top, each row
below indented by one more blank and two asterisks narrower, down to a
single asterisk.")
# Programs in packages carry no symbols or debug information; the build
# tree's program keeps them, for debugging.
set(CPACK_STRIP_FILES ON)
# The packages are named for the target's processor, whatever the build
# machine is: x86_64 or aarch64 in file names and RPMs, amd64 or arm64 in
# Debian's (cmake/platforms.cmake).
string(TOLOWER "${CMAKE_SYSTEM_NAME}" system)
set(CPACK_PACKAGE_FILE_NAME
    ${PROJECT_NAME}-${PROJECT_VERSION}-${system}-${processor})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  if(NOT platform_deb)
    message(FATAL_ERROR " No package names for the processor ${processor}: "
            "add its platform to cmake/platforms.cmake")
  endif()
  set(CPACK_GENERATOR DEB RPM TGZ)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${platform_deb})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  if(DEFINED PYRAMID_STATIC AND NOT PYRAMID_STATIC)
    # Linked dynamically, the program depends on the C library at the
    # version that dpkg-shlibdeps finds it needs.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
  set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${platform_rpm})
  set(CPACK_RPM_PACKAGE_RELEASE 1)
  # What the package holds: pyramid's code and what is linked into it.
  set(CPACK_RPM_PACKAGE_LICENSE ${PYRAMID_LICENSE})
  set(CPACK_RPM_USER_FILELIST "%license /usr/${CMAKE_INSTALL_DOCDIR}/copyright")
  set(CPACK_RPM_PACKAGE_GROUP Applications/Text)
  set(CPACK_PACKAGE_RELOCATABLE OFF)
  set(CPACK_RPM_PACKAGE_SUMMARY "Draw an inverted pyramid of asterisks")
  set(CPACK_RPM_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
  set(CPACK_RPM_CHANGELOG_FILE ${CHANGELOG_RPM})
  # The system owns these folders; the package owns only its own.
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
      /usr/share/man /usr/share/man/man1)
  # The files as CPack staged them, as in the other packages: rpm neither
  # strips them again nor adds links by build ID. And rpm's own settings for
  # packages that reproduce byte for byte: the build time and every file's
  # time from SOURCE_DATE_EPOCH, and no machine's name.
  set(CPACK_RPM_SPEC_MORE_DEFINE
      "%define __spec_install_post %{nil}
%define _build_id_links none
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible
%define packager ${PYRAMID_MAINTAINER}")
endif()
# What CPack reads before each package: the release's time, and where it
# packs.
configure_file(${CMAKE_CURRENT_LIST_DIR}/package_settings.cmake.in
               package-settings.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/package-settings.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/stage.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/fix_packages.cmake)
include(CPack)
