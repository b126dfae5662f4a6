# Cross-compiles for 64-bit ARM Linux with Debian's aarch64 cross compiler
# (crossbuild-essential-arm64) against the :arm64 library packages that
# dpkg's multiarch layout puts in /usr/lib/aarch64-linux-gnu and
# /usr/include/aarch64-linux-gnu (./scripts/install-deps.sh cross).
# Programs that a configure check must run go through qemu-user-static,
# called by name: nothing is registered with binfmt_misc.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=packaging/lean/toolchain-aarch64.cmake ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_AR aarch64-linux-gnu-ar CACHE FILEPATH "")
set(CMAKE_RANLIB aarch64-linux-gnu-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "")
set(CMAKE_OBJDUMP aarch64-linux-gnu-objdump CACHE FILEPATH "")

# Libraries and headers of the target only: the multiarch directories of
# arm64 and the cross compiler's own tree; programs stay the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/include/x86_64-linux-gnu)

# pkg-config with the arm64 personality reads the arm64 .pc files only.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")

# try_run and the like: the program under emulation, its loader and libc
# from the multiarch arm64 packages (libc6:arm64).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static)
