# Cross build for the board (32-bit ARM, hard float) with Debian's arm-linux-gnueabihf toolchain.
# Binaries run on the desk through qemu-arm, which finds the ARM C library under the sysroot.
# probe_client needs Debian's armhf libraries besides: -DPROBE_ARMHF_SYSROOT=DIR names a tree of
# them that scripts/armhf_sysroot.sh DIR makes; without it the tool is left out of the build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(PROBE_CROSS_TRIPLE arm-linux-gnueabihf)
set(PROBE_CROSS_ROOT /usr/${PROBE_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${PROBE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PROBE_CROSS_TRIPLE}-g++)

# By full path: tests start the firmware through the emulator with execve, which does not search PATH.
find_program(PROBE_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROBE_QEMU_ARM} -L ${PROBE_CROSS_ROOT})

# Look for ARM headers and libraries only, so a host library (libpng, fftw ...) is never picked up;
# programs (cmake helpers, the emulator) still come from the host.
set(CMAKE_FIND_ROOT_PATH ${PROBE_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every part is built by this one compiler, so GCC's note on the ARM argument-passing change of
# GCC 7.1 says nothing that concerns us.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# The board's C++ runtime may be older than the cross compiler's: carry our own. A program that
# links a C++ library of the board's Debian takes Debian's runtime instead (see CMakeLists.txt).
set(PROBE_CARRIED_RUNTIME -static-libstdc++ -static-libgcc)
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")

if(PROBE_ARMHF_SYSROOT)
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PROBE_ARMHF_SYSROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${PROBE_ARMHF_SYSROOT})
  # The tree holds the whole run-time of the board's Debian, its C library and loader included.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROBE_QEMU_ARM} -L ${PROBE_ARMHF_SYSROOT})
  # Where the linker finds what the libraries themselves need (libpng's zlib ...), and libraries
  # that packages' CMake files name bare (DCMTK's nsl).
  set(PROBE_ARMHF_LINK_FLAGS "-Wl,-rpath-link,${PROBE_ARMHF_SYSROOT}/usr/lib/${PROBE_CROSS_TRIPLE}:\
${PROBE_ARMHF_SYSROOT}/lib/${PROBE_CROSS_TRIPLE}:${PROBE_ARMHF_SYSROOT}/usr/lib \
-L${PROBE_ARMHF_SYSROOT}/usr/lib/${PROBE_CROSS_TRIPLE}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${PROBE_ARMHF_LINK_FLAGS}")
  # Debian's multiarch headers (OpenSSL's opensslconf.h ...), which its own compiler searches.
  set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${PROBE_ARMHF_SYSROOT}/usr/include/${PROBE_CROSS_TRIPLE})
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${PROBE_ARMHF_SYSROOT}/usr/include/${PROBE_CROSS_TRIPLE})
  set(ENV{PKG_CONFIG_LIBDIR}
      "${PROBE_ARMHF_SYSROOT}/usr/lib/${PROBE_CROSS_TRIPLE}/pkgconfig:${PROBE_ARMHF_SYSROOT}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${PROBE_ARMHF_SYSROOT})
endif()

# Debian's name for this architecture, for the package.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
