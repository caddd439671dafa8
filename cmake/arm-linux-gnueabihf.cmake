# Cross-compiling for 32-bit ARM Linux (hard float, as Raspberry Pi OS) with
# Debian's arm-linux-gnueabihf compilers, running what is built under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(vorlix_triple arm-linux-gnueabihf)
set(vorlix_emulator qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
