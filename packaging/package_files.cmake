# cmake -DTARGET=<workflow> -DVERSION=<version> -P packaging/package_files.cmake
#
# Prints the names of the files that a target's package step must make, one
# a line, and after them "needs:" and the tools that make them, and for a
# Linux target "image:" and the platform of its container image. The release
# checks what the workflows packaged against this list: a file that is
# missing or extra fails the release, so that a missing packaging tool or a
# target that packaged nothing can never pass for a whole release. The
# names follow from what the target is (its toolchain file, or the machine
# for the native build), never from the tools that happen to be installed.
if(NOT WORKFLOW OR NOT VERSION)
  message(FATAL_ERROR "usage: cmake -DTARGET=<workflow> -DVERSION=<version> -P package_files.cmake")
endif()
get_filename_component(source ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)

if(WORKFLOW STREQUAL "windows")
  set(files vorlix-${VERSION}-win64.zip vorlix-${VERSION}-win64.msi)
  set(tools wixl msibuild faketime msiinfo msiextract)
else()
  if(WORKFLOW STREQUAL "default")
    # The native build names its machine as the host's package tools do.
    foreach(tool dpkg rpm)
      find_program(${tool}_program ${tool})
      if(NOT ${tool}_program)
        message(FATAL_ERROR "${tool} is needed to name the native target's packages")
      endif()
    endforeach()
    execute_process(COMMAND ${dpkg_program} --print-architecture OUTPUT_VARIABLE VORLIX_DEBIAN_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${rpm_program} --eval "%{_arch}" OUTPUT_VARIABLE VORLIX_RPM_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    # The machines that build releases natively, and their platforms as
    # container images name them.
    set(native_platforms amd64 linux/amd64 arm64 linux/arm64)
    list(FIND native_platforms ${VORLIX_DEBIAN_ARCHITECTURE} index)
    if(index LESS 0)
      message(FATAL_ERROR "no container platform is known for the native architecture ${VORLIX_DEBIAN_ARCHITECTURE}")
    endif()
    math(EXPR index "${index} + 1")
    list(GET native_platforms ${index} VORLIX_OCI_PLATFORM)
  elseif(EXISTS ${source}/cmake/${WORKFLOW}.cmake)
    include(${source}/cmake/${WORKFLOW}.cmake)
  else()
    message(FATAL_ERROR "no toolchain file cmake/${WORKFLOW}.cmake for the target ${WORKFLOW}")
  endif()
  if(NOT VORLIX_DEBIAN_ARCHITECTURE OR NOT VORLIX_OCI_PLATFORM)
    message(FATAL_ERROR "the target ${WORKFLOW} names no Debian architecture or no container platform")
  endif()
  set(files vorlix_${VERSION}_${VORLIX_DEBIAN_ARCHITECTURE}.deb)
  set(tools dpkg-deb lintian)
  if(VORLIX_RPM_ARCHITECTURE)
    list(APPEND files vorlix-${VERSION}-1.${VORLIX_RPM_ARCHITECTURE}.rpm)
    list(APPEND tools rpmbuild rpm2cpio cpio rpmlint)
  endif()
endif()

list(JOIN files "\n" lines)
list(JOIN tools " " needs)
set(lines "${lines}\nneeds: ${needs}")
if(VORLIX_OCI_PLATFORM)
  set(lines "${lines}\nimage: ${VORLIX_OCI_PLATFORM}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${lines}")
