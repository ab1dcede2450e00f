# Linux on 32-bit ARM (ARMv7, hard float), linked against musl, with
# Debian's cross compiler (g++-arm-linux-gnueabihf) and musl for armhf
# (musl-dev:armhf, after dpkg --add-architecture armhf). Debian's GCC for ARM
# does not hand -static-pie on to the linker: its row's link flags do.
set(PYRAMID_PLATFORM armhf)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
