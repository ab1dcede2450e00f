# Linux on 64-bit ARM, linked against musl, with Debian's cross compiler
# (g++-aarch64-linux-gnu) and musl for arm64 (musl-dev:arm64, after
# dpkg --add-architecture arm64).
set(PYRAMID_PLATFORM arm64)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
