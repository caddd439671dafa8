# Read by cpack once for each generator.

# Every package's time stamps come from one moment, so that two builds of
# one commit make the same packages.
include(${CPACK_VORLIX_SOURCE_DIR}/packaging/source_date_epoch.cmake)
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  vorlix_source_date_epoch(${CPACK_VORLIX_SOURCE_DIR} epoch)
  if(epoch)
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  endif()
endif()

# The licence of the whole program, Vorlix's own and that of everything
# linked into it, as the link recorded it, each once (musl's is Vorlix's).
if(EXISTS ${CPACK_VORLIX_RECORD})
  file(READ ${CPACK_VORLIX_RECORD} record)
  string(JSON count LENGTH "${record}" components)
  set(licences MIT)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON licence GET "${record}" components ${index} licence)
    list(APPEND licences "${licence}")
  endforeach()
  list(REMOVE_DUPLICATES licences)
  list(JOIN licences " AND " CPACK_RPM_PACKAGE_LICENSE)
endif()

# Each kind of package gets the common files and the ones its platform
# expects (Debian's copyright and changelog, RPM's licence file).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${CPACK_VORLIX_BINARY_DIR};Vorlix;ALL;/" "${CPACK_VORLIX_BINARY_DIR};Vorlix;debian;/")
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${CPACK_VORLIX_BINARY_DIR};Vorlix;ALL;/" "${CPACK_VORLIX_BINARY_DIR};Vorlix;rpm;/")
endif()
