# Read by cpack once for each generator: each kind of package gets the common
# files and the ones its platform expects (Debian's copyright and changelog,
# RPM's licence file).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${CPACK_VORLIX_BINARY_DIR};Vorlix;ALL;/" "${CPACK_VORLIX_BINARY_DIR};Vorlix;debian;/")
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${CPACK_VORLIX_BINARY_DIR};Vorlix;ALL;/" "${CPACK_VORLIX_BINARY_DIR};Vorlix;rpm;/")
endif()
