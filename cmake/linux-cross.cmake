# What every cross build for Linux shares, included by its toolchain file
# once that has set vorlix_triple (Debian's name for the compilers) and
# vorlix_emulator (qemu's user-mode emulator of the machine). Everything that
# runs is linked statically, so the emulator needs no libraries of the target.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${vorlix_triple}-gcc)
set(CMAKE_CXX_COMPILER ${vorlix_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${vorlix_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${vorlix_emulator})
