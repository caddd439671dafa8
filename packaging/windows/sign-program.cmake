# Run by cpack after it has staged the Windows files and before it packs
# them: where an Authenticode certificate is given, Vorlix.exe is signed
# here, so that the .zip and the .msi both carry the signed program.
include(${CPACK_VORLIX_SOURCE_DIR}/packaging/windows/authenticode.cmake)
if(DEFINED ENV{VORLIX_AUTHENTICODE_PKCS12})
  file(GLOB_RECURSE programs ${CPACK_TEMPORARY_DIRECTORY}/Vorlix.exe)
  if(NOT programs)
    message(FATAL_ERROR "no Vorlix.exe staged in ${CPACK_TEMPORARY_DIRECTORY} to sign")
  endif()
  foreach(program IN LISTS programs)
    vorlix_authenticode_sign(${program})
  endforeach()
endif()
