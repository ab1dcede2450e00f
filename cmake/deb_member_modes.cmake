# Run by CPack on the packages it made: CPack gives the members of a .deb
# (debian-binary, control.tar.gz, data.tar.gz) the modes of the files it
# wrote them from, which follow the builder's umask. Each member's mode is
# set here to 644, as dpkg-deb writes it, so that the package is the same
# whatever the umask. An ar member's header is 60 bytes of text: its mode,
# in octal, fills the 8 bytes from its 40th, and its size the 10 from its
# 48th; the members follow "!<arch>\n" one after the other, each padded to
# an even length.
set(mode ${CPACK_TOPLEVEL_DIRECTORY}/deb-member-mode)
file(WRITE ${mode} "100644  ")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE ${package} end)
  set(member 8)
  while(member LESS end)
    math(EXPR at "${member} + 48")
    file(READ ${package} size OFFSET ${at} LIMIT 10)
    string(STRIP "${size}" size)
    math(EXPR at "${member} + 40")
    execute_process(COMMAND dd of=${package} bs=1 seek=${at} conv=notrunc
                            status=none
                    INPUT_FILE ${mode} COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR member "${member} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
