# 64-bit little-endian MIPS Linux (mips64el), whose baseline is MIPS64
# release 2, tested on a generic MIPS64r2 core. RPM distributions build no
# such packages.
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(vorlix_triple mips64el-linux-gnuabi64)
set(vorlix_emulator qemu-mips64el)
set(vorlix_emulator_cpu MIPS64R2-generic)
set(VORLIX_DEBIAN_ARCHITECTURE mips64el)
set(VORLIX_RPM_ARCHITECTURE "")
set(VORLIX_OCI_PLATFORM linux/mips64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
