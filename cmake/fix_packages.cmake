# Run by CPack on the packages it made, to set what CPack took from the
# builder, so that a package is the same bytes whoever builds it, under any
# umask:
#
# - A .deb's members (debian-binary, control.tar.gz, data.tar.gz) get the
#   modes of the files CPack wrote them from, which follow the umask: each is
#   set to 644, as dpkg-deb writes it.
# - A .tar.gz and a .zip name the builder as the owner of every file: the
#   .tar.gz is packed again from the staged files, owned by root, and the
#   .zip's Unix owner fields are set to 0.
#
# Packages are patched in place with dd, a few bytes at a time.

# The little-endian number of `length` bytes at `offset` (an expression) of
# a file.
function(read_number file offset length out)
  math(EXPR offset "${offset}")
  file(READ ${file} hex OFFSET ${offset} LIMIT ${length} HEX)
  string(REGEX MATCHALL ".." bytes "${hex}")
  list(REVERSE bytes)
  list(JOIN bytes "" number)
  math(EXPR number "0x${number}")
  set(${out} ${number} PARENT_SCOPE)
endfunction()

# Writes `length` bytes of `source` (a file) over a package at `offset`.
function(overwrite package offset length source)
  execute_process(COMMAND dd if=${source} of=${package} bs=1 seek=${offset}
                          count=${length} conv=notrunc status=none
                  COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# An ar member's header is 60 bytes of text: its mode, in octal, fills the 8
# bytes from its 40th, and its size the 10 from its 48th; the members follow
# "!<arch>\n" one after the other, each padded to an even length.
function(fix_deb package)
  set(mode ${CPACK_TOPLEVEL_DIRECTORY}/deb-member-mode)
  file(WRITE ${mode} "100644  ")
  file(SIZE ${package} end)
  set(member 8)
  while(member LESS end)
    math(EXPR at "${member} + 48")
    file(READ ${package} size OFFSET ${at} LIMIT 10)
    string(STRIP "${size}" size)
    math(EXPR at "${member} + 40")
    overwrite(${package} ${at} 8 ${mode})
    math(EXPR member "${member} + 60 + ${size} + ${size} % 2")
  endwhile()
endfunction()

# Packs the staged folder again with GNU tar: names in order, owned by
# root, compressed without a name or time.
function(fix_tar_gz package)
  get_filename_component(top ${CPACK_TEMPORARY_DIRECTORY} NAME)
  get_filename_component(staged ${CPACK_TEMPORARY_DIRECTORY} DIRECTORY)
  execute_process(COMMAND tar -C ${staged} --create --format=ustar
                          --sort=name --owner=root:0 --group=root:0
                          --mtime=@${PYRAMID_EPOCH} ${top}
                  COMMAND gzip -9n
                  OUTPUT_FILE ${package}.new COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME ${package}.new ${package})
endfunction()

# A .zip ends with a record that locates its central directory, whose
# entries locate the local headers. Each header's extra fields may hold a
# Unix owner field (ID 0x7875): a version byte, then the user's ID and the
# group's, each after a byte with its length.
function(zero_zip_owners package offset length)
  set(end 0)
  math(EXPR end "${offset} + ${length}")
  while(offset LESS end)
    read_number(${package} ${offset} 2 id)
    read_number(${package} "${offset} + 2" 2 size)
    if(id EQUAL 30837) # 0x7875
      read_number(${package} "${offset} + 5" 1 uid_length)
      math(EXPR at "${offset} + 6")
      overwrite(${package} ${at} ${uid_length} /dev/zero)
      math(EXPR at "${at} + ${uid_length} + 1")
      read_number(${package} "${at} - 1" 1 gid_length)
      overwrite(${package} ${at} ${gid_length} /dev/zero)
    endif()
    math(EXPR offset "${offset} + 4 + ${size}")
  endwhile()
endfunction()

function(fix_zip package)
  file(SIZE ${package} size)
  math(EXPR record "${size} - 22")
  read_number(${package} ${record} 4 signature)
  if(NOT signature EQUAL 101010256) # 0x06054b50, and no comment after it
    message(FATAL_ERROR " ${package}: no end of central directory")
  endif()
  read_number(${package} "${record} + 10" 2 entries)
  read_number(${package} "${record} + 16" 4 entry)
  foreach(index RANGE 1 ${entries})
    read_number(${package} "${entry} + 28" 2 name_length)
    read_number(${package} "${entry} + 30" 2 extra_length)
    read_number(${package} "${entry} + 32" 2 comment_length)
    read_number(${package} "${entry} + 42" 4 local)
    math(EXPR at "${entry} + 46 + ${name_length}")
    zero_zip_owners(${package} ${at} ${extra_length})
    read_number(${package} "${local} + 26" 2 local_name_length)
    read_number(${package} "${local} + 28" 2 local_extra_length)
    math(EXPR at "${local} + 30 + ${local_name_length}")
    zero_zip_owners(${package} ${at} ${local_extra_length})
    math(EXPR entry "${entry} + 46 + ${name_length} + ${extra_length} \
                     + ${comment_length}")
  endforeach()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.deb$")
    fix_deb(${package})
  elseif(package MATCHES "\\.tar\\.gz$")
    fix_tar_gz(${package})
  elseif(package MATCHES "\\.zip$")
    fix_zip(${package})
  endif()
endforeach()
