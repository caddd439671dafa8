# 64-bit RISC-V Linux (riscv64), whose baseline is RV64GC, tested on a SiFive
# U54, an RV64GC core with nothing beyond it. Debian 12 has no musl for
# riscv64: its program links glibc, the one target that does (its preset
# sets VORLIX_MUSL off).
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(vorlix_triple riscv64-linux-gnu)
set(vorlix_emulator qemu-riscv64)
set(vorlix_emulator_cpu sifive-u54)
set(VORLIX_DEBIAN_ARCHITECTURE riscv64)
set(VORLIX_RPM_ARCHITECTURE riscv64)
set(VORLIX_OCI_PLATFORM linux/riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
