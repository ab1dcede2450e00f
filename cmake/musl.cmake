# What the musl toolchain files share: g++ (or a cross g++) that compiles
# against musl's headers and links a static PIE against musl's C library.
# The including file sets CMAKE_SYSTEM_PROCESSOR and CMAKE_CXX_COMPILER, and
# MUSL_TRIPLET, the folder name that Debian's musl-dev uses (x86_64-linux-musl).
#
# Debian's own musl-gcc.specs replaces GCC's whole link line, which then
# knows nothing of -static-pie. The specs written here set only the library
# folder, libgcc (linked in, not the shared libgcc_s) and the start files,
# and keep the rest of GCC's link line. The program includes only the C
# library's headers: the C++ library's headers are configured for glibc.
set(CMAKE_SYSTEM_NAME Linux)
set(musl_lib /usr/lib/${MUSL_TRIPLET})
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
    "-nostdinc -nostdinc++ -isystem /usr/include/${MUSL_TRIPLET} -fPIE")
# Every program is a static PIE: the compiler check's too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "\"-specs=${musl_specs}\" -static-pie")
set(CMAKE_FIND_ROOT_PATH ${musl_lib})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(PYRAMID_LIBC musl)
