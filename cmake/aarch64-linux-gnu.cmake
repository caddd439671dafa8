# Cross-compiling for 64-bit ARM Linux with Debian's aarch64-linux-gnu
# compilers, running what is built under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(vorlix_triple aarch64-linux-gnu)
set(vorlix_emulator qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
