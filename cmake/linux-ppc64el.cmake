# 64-bit little-endian POWER Linux (ppc64el), whose baseline is POWER8,
# tested on one.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(vorlix_triple powerpc64le-linux-gnu)
set(vorlix_emulator qemu-ppc64le)
set(vorlix_emulator_cpu power8)
set(VORLIX_DEBIAN_ARCHITECTURE ppc64el)
set(VORLIX_RPM_ARCHITECTURE ppc64le)
set(VORLIX_OCI_PLATFORM linux/ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
