# What cmake/toolchain.cmake reads for a Linux row on musl (PYRAMID_PLATFORM,
# the name of its row of cmake/platforms.json), which gives the processor,
# the compiler (g++ or a cross g++), the folders of Debian's musl-dev (its
# triplet) and the link flags of a static PIE. (Debian's GCC for ARM does
# not hand -static-pie on to the linker: armhf's row's link flags do.)
#
# Debian's own musl-gcc.specs replaces GCC's whole link line, which then
# knows nothing of -static-pie. The specs written here set only the library
# folder, libgcc (linked in, not the shared libgcc_s) and the start files,
# and keep the rest of GCC's link line. The program includes only the C
# library's headers: the C++ library's headers are configured for glibc.
include(${CMAKE_CURRENT_LIST_DIR}/platforms.cmake)
pyramid_platform(${PYRAMID_PLATFORM} musl)
set(CMAKE_SYSTEM_NAME ${musl_system})
set(CMAKE_SYSTEM_PROCESSOR ${musl_processor})
set(CMAKE_CXX_COMPILER ${musl_compiler})
set(musl_lib /usr/lib/${musl_triplet})
set(musl_specs ${CMAKE_BINARY_DIR}/musl.specs)
file(WRITE ${musl_specs}.new "*link_libgcc:
-L${musl_lib} %D

*libgcc:
-lgcc -lgcc_eh

*startfile:
${musl_lib}/rcrt1.o ${musl_lib}/crti.o crtbeginS.o%s

*endfile:
crtendS.o%s ${musl_lib}/crtn.o
")
file(COPY_FILE ${musl_specs}.new ${musl_specs} ONLY_IF_DIFFERENT)
file(REMOVE ${musl_specs}.new)
set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc -nostdinc++ -isystem /usr/include/${musl_triplet} -fPIE")
# Every program is a static PIE: the compiler check's too.
list(JOIN musl_link_flags " " flags)
set(CMAKE_EXE_LINKER_FLAGS_INIT "\"-specs=${musl_specs}\" ${flags}")
set(CMAKE_FIND_ROOT_PATH ${musl_lib})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(PYRAMID_LIBC ${musl_libc})
