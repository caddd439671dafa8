# How a static Linux program meets musl, Debian's musl-dev, with a compiler
# that was built for glibc. Included by CMakeLists.txt when VORLIX_MUSL is on.
#
# Debian has no g++ that targets musl, so the target's own g++ is used with
# three changes, all of them here:
#
# - The headers. -nostdinc drops every folder the compiler would search by
#   itself, glibc's included; they are given back in the order a musl
#   toolchain has them: the C++ library's own folders first (its <cstdlib>
#   reaches the C library's <stdlib.h> through #include_next, which searches
#   only the folders after its own), then musl's headers, then GCC's own
#   (<stddef.h> and the like, which musl's headers do not replace).
# - One macro. The C++ library's configuration for GNU/Linux tests glibc's
#   version with __GLIBC_PREREQ, which only glibc's <features.h> defines; an
#   undefined function-like macro in an #if is an error. Defined as 0 it
#   says "not that glibc", which leaves the C++ library on the paths it takes
#   for any other C library.
# - The link. -nostdlib takes out glibc's start files and libraries and the
#   C++ library's run time; the link names musl's start files and libc.a,
#   and GCC's own crtbeginT.o, crtend.o and libgcc.a, which every static
#   program needs.
#
# What would break it: a standard header whose code calls into the C++
# library's run time (std::string's growth throws std::length_error, which
# lives in libstdc++). The program includes only headers whose code is
# inline (<string_view>, <array>, <span>, <optional>, <algorithm>) and is
# compiled without exceptions and run-time types. Since the C++ library is
# not on the link line, such a call fails the link with an undefined symbol;
# the record of linked components, which the linked_components test checks,
# then names musl and libgcc and nothing else.
#
# musl's name for the target is its compiler's, with musl's words: Debian
# installs musl-dev for aarch64-linux-gnu in /usr/lib/aarch64-linux-musl, for
# arm-linux-gnueabi in arm-linux-musleabi, for i686-linux-gnu in
# i386-linux-musl.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE vorlix_musl_triple
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "^i[3-6]86-" "i386-" vorlix_musl_triple "${vorlix_musl_triple}")
string(REGEX REPLACE "-linux-gnuabi64$" "-linux-musl" vorlix_musl_triple "${vorlix_musl_triple}")
string(REGEX REPLACE "-linux-gnueabi" "-linux-musleabi" vorlix_musl_triple "${vorlix_musl_triple}")
string(REGEX REPLACE "-linux-gnu$" "-linux-musl" vorlix_musl_triple "${vorlix_musl_triple}")
set(vorlix_musl_include /usr/include/${vorlix_musl_triple})
set(vorlix_musl_lib /usr/lib/${vorlix_musl_triple})
if(NOT EXISTS ${vorlix_musl_lib}/libc.a OR NOT EXISTS ${vorlix_musl_include}/stdlib.h)
  message(FATAL_ERROR "musl for ${vorlix_musl_triple} is not installed (no ${vorlix_musl_lib}/libc.a; Debian: "
                      "musl-dev, for a foreign architecture musl-dev:ARCH after dpkg --add-architecture ARCH). "
                      "Configure with -DVORLIX_MUSL=OFF to link the system's C library.")
endif()

function(vorlix_compiler_file name variable)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name} OUTPUT_VARIABLE path
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no ${name}")
  endif()
  set(${variable} ${path} PARENT_SCOPE)
endfunction()
vorlix_compiler_file(include vorlix_gcc_include)
vorlix_compiler_file(crtbeginT.o vorlix_crtbegin)
vorlix_compiler_file(crtend.o vorlix_crtend)
vorlix_compiler_file(libgcc.a vorlix_libgcc)

# The C++ library's folders, in the order the compiler searches them.
set(vorlix_cxx_include "${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES}")
list(FILTER vorlix_cxx_include INCLUDE REGEX "/c\\+\\+/")
if(NOT vorlix_cxx_include)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} names no folder of the C++ library's headers")
endif()

# As options, not include folders: CMake leaves out of the command line any
# include folder that the compiler searches by itself. The C++ library's
# folders are for C++ alone: its <stdlib.h> is no C header.
set(vorlix_musl_compile_options -nostdinc "-D__GLIBC_PREREQ(major,minor)=0")
foreach(folder IN LISTS vorlix_cxx_include)
  list(APPEND vorlix_musl_compile_options "$<$<COMPILE_LANGUAGE:CXX>:-isystem${folder}>")
endforeach()
foreach(folder IN ITEMS ${vorlix_musl_include} ${vorlix_gcc_include})
  list(APPEND vorlix_musl_compile_options "-isystem${folder}")
endforeach()

# vorlix_compile_with_musl(TARGET): its sources see musl's headers.
function(vorlix_compile_with_musl target)
  target_compile_options(${target} PRIVATE ${vorlix_musl_compile_options})
endfunction()

# vorlix_link_with_musl(TARGET): a static program of musl. The start files
# stand before the program's objects, libc.a, libgcc.a and the end files
# after them, as a musl toolchain's driver orders them; libc.a and libgcc.a
# as a group, since each may need the other (on ARM, libgcc's division by
# zero raises a signal through musl's raise). The program's code and its
# read-only data share one segment (-z noseparate-code, binutils' layout
# before 2.31 and LLD's default): two segments for the kernel to map at
# every start rather than four, a tenth of what the program costs beyond
# the floor of a process (doc/performance.md).
function(vorlix_link_with_musl target)
  vorlix_compile_with_musl(${target})
  target_link_options(${target} PRIVATE -static -nostdlib -Wl,-z,noseparate-code ${vorlix_musl_lib}/crt1.o
                      ${vorlix_musl_lib}/crti.o ${vorlix_crtbegin})
  target_link_libraries(${target} PRIVATE -Wl,--start-group ${vorlix_musl_lib}/libc.a ${vorlix_libgcc}
                        -Wl,--end-group ${vorlix_crtend} ${vorlix_musl_lib}/crtn.o)
endfunction()
