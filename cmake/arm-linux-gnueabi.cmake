# Cross build for the 32-bit little-endian ARMv6 target with Debian's
# arm-linux-gnueabi tool chain; tests run under qemu-arm user emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
# 64-bit file offsets and inode numbers, as a 32-bit program needs on file
# systems with large inode numbers: without them readdir() ends early there
# (EOVERFLOW) and a directory looks empty.
set(CMAKE_C_FLAGS_INIT "-march=armv6 -marm -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-march=armv6 -marm -D_FILE_OFFSET_BITS=64")
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/usr/arm-linux-gnueabi)
