# Cross build for the device: 32-bit Arm, hard float, with Debian's cross compilers and the
# armhf libraries from multiarch (tools/deps-armhf installs both). Programs built here run
# on the build machine under qemu's user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TESSARIN_TARGET_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${TESSARIN_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TESSARIN_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TESSARIN_TARGET_TRIPLET})

# Multiarch keeps the armhf libraries in the build machine's own tree, so there is no
# separate sysroot; the library architecture above keeps searches out of the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config sees only the armhf .pc files and the architecture-independent ones.
set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "pkg-config of the build machine")
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${TESSARIN_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# qemu-arm finds the armhf loader at /lib/ld-linux-armhf.so.3 and, through it, the
# multiarch libraries (libc6:armhf, libstdc++6:armhf), the same ones the build links
# against. The cross toolchain's own copies under /usr/arm-linux-gnueabihf are not used at
# run time, so no QEMU_LD_PREFIX is needed.
find_program(TESSARIN_QEMU_ARM NAMES qemu-arm-static qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TESSARIN_QEMU_ARM})
