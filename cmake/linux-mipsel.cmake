# 32-bit little-endian MIPS Linux (mipsel), whose baseline is MIPS32 release 2
# with a floating-point unit, tested on a 24Kf. RPM distributions build no
# such packages.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(vorlix_triple mipsel-linux-gnu)
set(vorlix_emulator qemu-mipsel)
set(vorlix_emulator_cpu 24Kf)
set(VORLIX_DEBIAN_ARCHITECTURE mipsel)
set(VORLIX_RPM_ARCHITECTURE "")
set(VORLIX_OCI_PLATFORM linux/mipsle)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
