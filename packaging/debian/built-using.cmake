# Run by cpack after it has made the packages: each .deb gets the field
# Built-Using: glibc (= VERSION), the source of the C library linked into
# its program, as the link recorded it. Debian names there the sources that
# a package must stay buildable from for their licence's sake.
file(READ ${CPACK_VORLIX_RECORD} record)
string(JSON count LENGTH "${record}" components)
set(built_using "")
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  string(JSON name GET "${record}" components ${index} name)
  if(name STREQUAL "glibc")
    string(JSON source GET "${record}" components ${index} debian_source)
    string(JSON version GET "${record}" components ${index} version)
    set(built_using "${source} (= ${version})")
  endif()
endforeach()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$" OR built_using STREQUAL "")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  string(REPLACE "\nDescription:" "\nBuilt-Using: ${built_using}\nDescription:" control "${control}")
  file(WRITE ${tree}/DEBIAN/control "${control}")
  # dpkg-deb packs the modes it finds, and an extraction by a user other
  # than root takes the umask off them: folders and files get back the
  # modes that CPack gave them, executables keeping their execute bits.
  execute_process(COMMAND chmod -R u=rwX,go=rX ${tree} COMMAND_ERROR_IS_FATAL ANY)
  # The same time stamps as everything else in the package, from SOURCE_DATE_EPOCH.
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND touch -h -d @$ENV{SOURCE_DATE_EPOCH} ${tree}/DEBIAN/control COMMAND_ERROR_IS_FATAL ANY)
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build ${tree} ${package}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
