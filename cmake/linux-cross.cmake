# What every cross build for Linux shares, included by its toolchain file
# once that has said what the target is:
#
#   vorlix_triple               Debian's name for its compilers (arm-linux-gnueabi)
#   vorlix_emulator             qemu's user-mode emulator of the machine (qemu-arm)
#   vorlix_emulator_cpu         the oldest processor its packages promise (arm1176),
#                               the one every test runs on
#   VORLIX_DEBIAN_ARCHITECTURE  the package architecture for dpkg (armhf)
#   VORLIX_RPM_ARCHITECTURE     the one for rpm (armv7hl), or empty for none
#   VORLIX_OCI_PLATFORM         the platform of its container image (linux/arm/v7)
#
# Everything that runs is linked statically, so the emulator needs no
# libraries of the target.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${vorlix_triple}-gcc)
set(CMAKE_CXX_COMPILER ${vorlix_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${vorlix_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program the build runs goes through one wrapper that names both the
# emulator and its processor (the top-level CMakeLists.txt writes it), so
# that no run can miss the processor, whatever environment it is given.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/qemu-run)
