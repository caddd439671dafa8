# 64-bit ARM Linux (arm64): ARMv8.0-A, tested on a Cortex-A53, the core of the
# Raspberry Pi 3 and the oldest 64-bit ARM in wide use.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(vorlix_triple aarch64-linux-gnu)
set(vorlix_emulator qemu-aarch64)
set(vorlix_emulator_cpu cortex-a53)
set(VORLIX_DEBIAN_ARCHITECTURE arm64)
set(VORLIX_RPM_ARCHITECTURE aarch64)
set(VORLIX_OCI_PLATFORM linux/arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
