# Run by cpack after it has staged the Windows files and before it packs
# them. A signed release signs Vorlix.exe itself, outside cpack, and names
# the signed copy in VORLIX_SIGNED_PROGRAM: it takes the place of the staged
# program, so that the .zip and the .msi both carry it. No key ever reaches
# cpack.
if(DEFINED ENV{VORLIX_SIGNED_PROGRAM})
  file(GLOB_RECURSE programs ${CPACK_TEMPORARY_DIRECTORY}/Vorlix.exe)
  if(NOT programs)
    message(FATAL_ERROR "no Vorlix.exe staged in ${CPACK_TEMPORARY_DIRECTORY} to replace")
  endif()
  foreach(program IN LISTS programs)
    file(COPY_FILE $ENV{VORLIX_SIGNED_PROGRAM} ${program} RESULT copied)
    if(NOT copied EQUAL 0)
      message(FATAL_ERROR "cannot put $ENV{VORLIX_SIGNED_PROGRAM} in place of ${program}: ${copied}")
    endif()
    # The copy takes the signed file's mode: the program keeps the staged
    # one's, 0755.
    file(CHMOD ${program} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
         WORLD_EXECUTE)
  endforeach()
endif()
