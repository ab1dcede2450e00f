# What cmake/toolchain.cmake reads for a Windows row (PYRAMID_PLATFORM): a
# cross build with Debian's MinGW-w64 compiler. The row links the C++ and
# GCC runtimes in (-static), so the .exe needs only system DLLs.
pyramid_platform(${PYRAMID_PLATFORM} mingw)
set(CMAKE_SYSTEM_NAME ${mingw_system})
set(CMAKE_SYSTEM_PROCESSOR ${mingw_processor})
set(CMAKE_CXX_COMPILER ${mingw_compiler})
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
list(JOIN mingw_link_flags " " CMAKE_EXE_LINKER_FLAGS_INIT)
