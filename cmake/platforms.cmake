# The platforms that a release ships, one row each:
#   name       what the tests of its programs are called after
#   preset     the configure, build and package preset that builds it
#   toolchain  its toolchain file, in this folder
#   emulator   the command that runs its programs on this machine; - for
#              none: they run here as they are
#   libc       the C library linked into its programs
#   links      the components of other projects linked into its programs,
#              comma-separated, as cmake/components.json names them: the
#              packages' notices name them, and the tests hold them to what
#              the linker took
#   deb, rpm   its processor's names in Debian's and RPM's packages; - for
#              a platform without such packages
#   needs      the Debian packages its build and tests need, comma-separated
# Adding a platform: a row here, its toolchain file and its presets.
set(PYRAMID_PLATFORMS
  # name      preset  toolchain                emulator     libc   links                      deb   rpm     needs
  "musl_x86_64 package x86_64-linux-musl.cmake  -            musl   musl,libgcc                amd64 x86_64  musl-tools"
  "musl_arm64  arm64   aarch64-linux-musl.cmake qemu-aarch64 musl   musl,libgcc,libgcc-soft-fp arm64 aarch64 g++-aarch64-linux-gnu,musl-dev:arm64,qemu-user"
  "windows     windows mingw-w64-x86_64.cmake   wine         msvcrt mingw-w64,libgcc           -     -       g++-mingw-w64-x86-64,wine,wine64"
)

# Sets <prefix>_name, <prefix>_preset, ... <prefix>_needs (a list) from a
# row of the table.
function(pyramid_platform row prefix)
  string(STRIP "${row}" row)
  string(REGEX REPLACE " +" ";" fields "${row}")
  set(names name preset toolchain emulator libc links deb rpm needs)
  foreach(name value IN ZIP_LISTS names fields)
    if(value STREQUAL "-")
      set(value "")
    endif()
    string(REPLACE "," ";" value "${value}")
    set(${prefix}_${name} "${value}" PARENT_SCOPE)
  endforeach()
endfunction()

# The row of the platform built with <toolchain> (a file name), or else of
# the first whose processor RPM calls <processor>, as above; <prefix>_name is
# empty when there is none.
function(pyramid_platform_of toolchain processor prefix)
  set(${prefix}_name "" PARENT_SCOPE)
  foreach(row IN LISTS PYRAMID_PLATFORMS)
    pyramid_platform("${row}" this)
    if((toolchain AND this_toolchain STREQUAL toolchain)
       OR (NOT toolchain AND this_rpm STREQUAL processor))
      foreach(name name preset toolchain emulator libc links deb rpm needs)
        set(${prefix}_${name} "${this_${name}}" PARENT_SCOPE)
      endforeach()
      return()
    endif()
  endforeach()
endfunction()
