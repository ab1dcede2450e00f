# Linux on 64-bit ARM, linked against musl, with Debian's cross compiler
# (g++-aarch64-linux-gnu) and musl for arm64 (musl-dev:arm64, after
# dpkg --add-architecture arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(MUSL_TRIPLET aarch64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
