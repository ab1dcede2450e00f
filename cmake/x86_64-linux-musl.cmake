# Linux on x86-64, linked against musl (Debian's musl-tools).
set(PYRAMID_PLATFORM amd64)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
