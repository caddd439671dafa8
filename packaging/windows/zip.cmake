# Run by cpack after it has made the Windows packages: the .zip is written
# again so that its bytes follow from what it holds and SOURCE_DATE_EPOCH
# alone (packaging/windows/normalise_zip.py says how).
# The interpreter is the one on the PATH of whoever packs, as cpack itself
# is: the one found when the tree was configured may be out of that user's
# reach (a python3 under root's home, for a tree packed as another user).
find_program(python NAMES python3 NO_CACHE)
if(NOT python)
  set(python ${CPACK_VORLIX_PYTHON})
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.zip$")
    continue()
  endif()
  string(TIMESTAMP epoch "%s" UTC)
  execute_process(COMMAND ${python} ${CPACK_VORLIX_SOURCE_DIR}/packaging/windows/normalise_zip.py
                          --epoch ${epoch} ${package}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
