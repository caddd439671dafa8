# 32-bit ARM Linux with hard float (armhf: Debian, Raspberry Pi OS). Debian's
# armhf compilers and their C library are ARMv7 code, which dies on the ARMv6
# of the Raspberry Pi 1 and Zero; the armel compilers make ARMv5TE code, and a
# static program does not meet the system's float ABI at all. So the armhf
# program is built as armel's, with armel's musl (Debian's armhf musl is
# ARMv7 code too), and tested on an ARM1176, the Pi 1's core.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(vorlix_triple arm-linux-gnueabi)
set(vorlix_emulator qemu-arm)
set(vorlix_emulator_cpu arm1176)
set(VORLIX_DEBIAN_ARCHITECTURE armhf)
set(VORLIX_RPM_ARCHITECTURE armv7hl)
set(VORLIX_OCI_PLATFORM linux/arm/v7)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
