# Run by cpack after it has made the packages: each .deb gets the field
# Built-Using, naming the source of each component of its program that the
# record of the link marks so (the C library, glibc or musl), at the version
# the link recorded (Debian names there the sources that a package must stay
# buildable from, the statically linked ones), and an Installed-Size counted
# from what it holds.
set(built_using "")
if(EXISTS ${CPACK_VORLIX_RECORD})
  file(READ ${CPACK_VORLIX_RECORD} record)
  string(JSON count LENGTH "${record}" components)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON marked ERROR_VARIABLE unmarked GET "${record}" components ${index} built_using)
    if(marked)
      string(JSON source GET "${record}" components ${index} debian_source)
      string(JSON version GET "${record}" components ${index} version)
      list(APPEND built_using "${source} (= ${version})")
    endif()
  endforeach()
endif()
list(JOIN built_using ", " built_using)

# vorlix_installed_size(TREE VARIABLE): the Installed-Size of the package
# unpacked in TREE, in KiB, as dpkg-gencontrol counts it: each file and link
# rounded up to a whole KiB, each folder one, the top folder too.
function(vorlix_installed_size tree variable)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${tree} ${tree}/*)
  set(size 1)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^DEBIAN(/|$)")
      continue()
    endif()
    if(IS_SYMLINK ${tree}/${entry})
      file(READ_SYMLINK ${tree}/${entry} target)
      string(LENGTH "${target}" bytes)
    elseif(IS_DIRECTORY ${tree}/${entry})
      set(bytes 1024)
    else()
      file(SIZE ${tree}/${entry} bytes)
    endif()
    math(EXPR size "${size} + (${bytes} + 1023) / 1024")
  endforeach()
  set(${variable} ${size} PARENT_SCOPE)
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  if(NOT built_using STREQUAL "")
    string(REPLACE "\nDescription:" "\nBuilt-Using: ${built_using}\nDescription:" control "${control}")
  endif()
  # CPack counts the sizes that the builder's file system gives folders
  # (4096 bytes on ext4, a few dozen on tmpfs): the size is counted again as
  # dpkg-gencontrol counts it, from what the package holds alone.
  vorlix_installed_size(${tree} installed_size)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${installed_size}\n" counted "${control}")
  if(NOT counted MATCHES "\nInstalled-Size: ${installed_size}\n")
    message(FATAL_ERROR "${package} has no Installed-Size field to count again")
  endif()
  set(control "${counted}")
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
