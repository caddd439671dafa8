# 32-bit ARM Linux with soft float (armel: ARMv5TE and later, old NAS boxes
# and plug computers), tested on an ARM926EJ-S, an ARMv5TE core. RPM
# distributions build no such packages.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(vorlix_triple arm-linux-gnueabi)
set(vorlix_emulator qemu-arm)
set(vorlix_emulator_cpu arm926)
set(VORLIX_DEBIAN_ARCHITECTURE armel)
set(VORLIX_RPM_ARCHITECTURE "")
set(VORLIX_OCI_PLATFORM linux/arm/v5)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
