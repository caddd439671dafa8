# Run by cpack after it has made the Windows packages: the .zip is written
# again so that its bytes follow from what it holds and SOURCE_DATE_EPOCH
# alone (packaging/windows/normalise_zip.py says how).
# The interpreter is the one that the build found and its record names
# (Debian's /usr/bin/python3 unless the builder named another).
set(python ${CPACK_VORLIX_PYTHON})
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.zip$")
    continue()
  endif()
  string(TIMESTAMP epoch "%s" UTC)
  execute_process(COMMAND ${python} ${CPACK_VORLIX_SOURCE_DIR}/packaging/windows/normalise_zip.py
                          --epoch ${epoch} ${package}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
