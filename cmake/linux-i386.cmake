# 32-bit x86 Linux (i386: Debian builds for the i686), tested under qemu on a
# Pentium II, an i686 without SSE, so that no test depends on whether this
# machine's kernel runs 32-bit programs. RPM distributions no longer build
# for it.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(vorlix_triple i686-linux-gnu)
set(vorlix_emulator qemu-i386)
set(vorlix_emulator_cpu pentium2)
set(VORLIX_DEBIAN_ARCHITECTURE i386)
set(VORLIX_RPM_ARCHITECTURE "")
set(VORLIX_OCI_PLATFORM linux/386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
