# Installing and packaging. POSIX systems get the program, a lowercase link
# to it and the manual page, packaged as a .deb and an .rpm; Windows gets the
# program, a text copy of its help screen and the licence, as a .zip and an
# .msi installer. Packages carry stripped executables.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME vorlix)
set(CPACK_PACKAGE_VENDOR "Vorlix developers")
set(CPACK_PACKAGE_CONTACT "Vorlix developers <vorlix@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tells through its exit code whether the local time is inside a window")
set(CPACK_PACKAGE_DESCRIPTION "Vorlix time1 time2 ends with exit status 0 when the local time of day lies
between time1 and time2 (past midnight when time1 is later), and with 2
when it does not, so that shell scripts, cron jobs and systemd units can
branch on it. The program is statically linked.")
set(CPACK_STRIP_FILES ON)
# Set by the presets whose program and packages tests/release/checks/test_reprotest.py
# builds under reprotest's variations; their tests then leave that to it.
option(VORLIX_REPROTEST_COVERS "tests/release/checks/test_reprotest.py proves this configuration reproducible" OFF)
# Every folder a package makes is rwxr-xr-x, whatever the umask of whoever
# builds it: CPack's staging tree would otherwise hand its umask on to every
# .deb, .rpm and .zip (group-writable folders under a Debian user's 0002).
# The files carry the modes that install() gives them.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
# Where cpack-options.cmake finds this build's install rules and sources.
set(CPACK_VORLIX_BINARY_DIR ${PROJECT_BINARY_DIR})
set(CPACK_VORLIX_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack-options.cmake)

# What the linker took into the program, recorded from its link map at every
# link, with the versions of the Debian packages it came from: the notices
# that every package installs, Debian's copyright file, the Built-Using and
# License fields and the release's bill of materials are all made from this
# one record. It needs Python and dpkg; a build without them (Vorlix alone)
# makes packages that name nothing but Vorlix's own licence.
set(vorlix_record ${PROJECT_BINARY_DIR}/linked-components.json)
set(vorlix_notices ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt)
set(vorlix_copyright ${PROJECT_SOURCE_DIR}/packaging/debian/copyright)
find_package(Python3 COMPONENTS Interpreter)
find_program(VORLIX_DPKG_QUERY dpkg-query)
set(vorlix_records_links OFF)
if(Python3_Interpreter_FOUND AND VORLIX_DPKG_QUERY AND NOT vorlix_instrumented)
  set(vorlix_records_links ON)
  set(table ${PROJECT_SOURCE_DIR}/packaging/linked-components.json)
  set(recorder ${PROJECT_SOURCE_DIR}/packaging/linked_components.py)
  target_link_options(Vorlix PRIVATE -Wl,-Map=${PROJECT_BINARY_DIR}/Vorlix.map)
  set_property(TARGET Vorlix APPEND PROPERTY LINK_DEPENDS ${table} ${recorder} ${vorlix_copyright})
  # A program linked dynamically loads shared libraries when it runs, which
  # its ELF dynamic section names; readelf reads it for any machine.
  set(vorlix_shared_libraries "")
  if(NOT WIN32 AND NOT VORLIX_STATIC)
    set(vorlix_shared_libraries --executable $<TARGET_FILE:Vorlix> --readelf ${CMAKE_READELF})
  endif()
  add_custom_command(TARGET Vorlix POST_BUILD
                     COMMAND ${Python3_EXECUTABLE} ${recorder} --map ${PROJECT_BINARY_DIR}/Vorlix.map
                             --table ${table} --version ${PROJECT_VERSION} --record ${vorlix_record}
                             --notices ${vorlix_notices} --copyright ${PROJECT_BINARY_DIR}/copyright
                             --vorlix-copyright ${vorlix_copyright} ${vorlix_shared_libraries}
                     VERBATIM)
  set(vorlix_copyright ${PROJECT_BINARY_DIR}/copyright)
else()
  message(STATUS "Python 3 or dpkg-query not found: the packages name no linked component")
endif()
set(CPACK_VORLIX_RECORD ${vorlix_record})

if(WIN32)
  install(TARGETS Vorlix RUNTIME DESTINATION .)
  install(FILES doc/help.txt DESTINATION . RENAME Vorlix-help.txt)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
  if(vorlix_records_links)
    install(FILES ${vorlix_notices} DESTINATION .)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/windows/signed-program.cmake)
  # CPack's .zip lists its files in the order the file system gives them, in
  # the builder's local time and with the builder's user and group: it is
  # written again, in name order, with the time of the commit as UTC.
  if(Python3_Interpreter_FOUND)
    set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/windows/zip.cmake)
    set(CPACK_VORLIX_PYTHON ${Python3_EXECUTABLE})
  else()
    message(STATUS "Python 3 not found: the .zip keeps CPack's order of files, local times and owner")
  endif()
  set(CPACK_PACKAGE_FILE_NAME vorlix-${PROJECT_VERSION}-win64)
  # The installer, where msitools are there to build it.
  find_program(VORLIX_WIXL wixl)
  find_program(VORLIX_MSIBUILD msibuild)
  # faketime gives wixl and msibuild the commit's time for the times they
  # take from the clock.
  find_program(VORLIX_FAKETIME faketime)
  if(VORLIX_WIXL AND VORLIX_MSIBUILD AND NOT VORLIX_FAKETIME)
    message(WARNING "faketime not found: the installer carries the time of its build")
  endif()
  if(VORLIX_WIXL AND VORLIX_MSIBUILD)
    list(APPEND CPACK_GENERATOR External)
    set(CPACK_EXTERNAL_ENABLE_STAGING ON)
    set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${PROJECT_SOURCE_DIR}/packaging/windows/msi.cmake)
    set(CPACK_VORLIX_WIXL ${VORLIX_WIXL})
    set(CPACK_VORLIX_MSIBUILD ${VORLIX_MSIBUILD})
    set(CPACK_VORLIX_FAKETIME ${VORLIX_FAKETIME})
  endif()
  include(CPack)
  return()
endif()

# Unix commands are lowercase by habit: vorlix is a link to Vorlix, and the
# report still names the file that ran.
file(CREATE_LINK Vorlix ${PROJECT_BINARY_DIR}/vorlix SYMBOLIC)
file(CREATE_LINK Vorlix.1.gz ${PROJECT_BINARY_DIR}/vorlix.1.gz SYMBOLIC)

function(vorlix_gzip input output)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output}
                             -P ${PROJECT_SOURCE_DIR}/packaging/gzip.cmake
                     DEPENDS ${input} ${PROJECT_SOURCE_DIR}/packaging/gzip.cmake VERBATIM)
endfunction()
vorlix_gzip(${PROJECT_SOURCE_DIR}/doc/Vorlix.1 ${PROJECT_BINARY_DIR}/Vorlix.1.gz)
vorlix_gzip(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_target(vorlix_compressed_docs ALL
                  DEPENDS ${PROJECT_BINARY_DIR}/Vorlix.1.gz ${PROJECT_BINARY_DIR}/changelog.gz)

install(TARGETS Vorlix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/vorlix DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/Vorlix.1.gz ${PROJECT_BINARY_DIR}/vorlix.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# What only one kind of package holds; cpack-options.cmake picks them.
install(FILES ${vorlix_copyright} ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vorlix COMPONENT debian EXCLUDE_FROM_ALL)
if(vorlix_records_links)
  install(FILES ${vorlix_notices} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vorlix
          COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${vorlix_notices} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/vorlix
          COMPONENT rpm EXCLUDE_FROM_ALL)
endif()
install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME vorlix COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/vorlix
        COMPONENT rpm EXCLUDE_FROM_ALL)

# Each package names its machine as its platform does. A cross build's
# toolchain file says both names; a native build asks the host's own package
# tools, which know the machine they run on.
if(NOT DEFINED VORLIX_DEBIAN_ARCHITECTURE)
  find_program(VORLIX_DPKG dpkg)
  if(VORLIX_DPKG)
    execute_process(COMMAND ${VORLIX_DPKG} --print-architecture OUTPUT_VARIABLE VORLIX_DEBIAN_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endif()
endif()
find_program(VORLIX_RPMBUILD rpmbuild)
if(NOT DEFINED VORLIX_RPM_ARCHITECTURE AND VORLIX_RPMBUILD)
  execute_process(COMMAND rpm --eval "%{_arch}" OUTPUT_VARIABLE VORLIX_RPM_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()

set(CPACK_GENERATOR "")
if(VORLIX_DEBIAN_ARCHITECTURE)
  list(APPEND CPACK_GENERATOR DEB)
endif()
if(VORLIX_RPMBUILD AND VORLIX_RPM_ARCHITECTURE)
  list(APPEND CPACK_GENERATOR RPM)
endif()
# rpmbuild cannot work in a path that holds a space ("rpmbuild can't handle
# paths with spaces"), which cpack would find out only after making the
# .deb. A preset that makes the packages (VORLIX_PACKAGES) refuses such a
# folder now; any other build (Vorlix alone, say) configures there, and
# makes no .rpm.
option(VORLIX_PACKAGES "Set by the presets that make the packages: a folder in which one cannot be made is refused"
       OFF)
if("RPM" IN_LIST CPACK_GENERATOR)
  foreach(vorlix_folder IN ITEMS "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}")
    if(NOT vorlix_folder MATCHES " ")
      continue()
    endif()
    if(VORLIX_PACKAGES)
      message(FATAL_ERROR "rpmbuild cannot make the .rpm in a folder whose path holds a space: "
                          "\"${vorlix_folder}\". Configure in a folder whose path has none (or give the build "
                          "folder with -B), or build Vorlix alone here: cmake --workflow --preset program")
    endif()
    message(STATUS "No .rpm: rpmbuild cannot work in a folder whose path holds a space (\"${vorlix_folder}\")")
    list(REMOVE_ITEM CPACK_GENERATOR RPM)
    break()
  endforeach()
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VORLIX_DEBIAN_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The answer is the local time, which needs the zone files that TZ and
# /etc/localtime name; the program itself needs no library.
set(CPACK_DEBIAN_PACKAGE_DEPENDS tzdata)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${VORLIX_RPM_ARCHITECTURE})
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_REQUIRES tzdata)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_SUMMARY "Tells through its exit code whether the local time is inside a window")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_SOURCE_DIR}/packaging/rpm/changelog)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_RPM_USER_FILELIST "%license /usr/${CMAKE_INSTALL_DATAROOTDIR}/licenses/vorlix/LICENSE")
if(vorlix_records_links)
  list(APPEND CPACK_RPM_USER_FILELIST
       "%license /usr/${CMAKE_INSTALL_DATAROOTDIR}/licenses/vorlix/THIRD-PARTY-NOTICES.txt")
endif()
# Debian's control file has no field of CPack's for the source of what is
# linked in, and CPack's Installed-Size depends on the builder's file
# system: each .deb is written again after CPack has made it.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/built-using.cmake)
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/licenses /usr/share/man /usr/share/man/man1)
# The executable is stripped already and built for the target, whose tools
# the host's rpmbuild does not have; the build time and host come from
# SOURCE_DATE_EPOCH, where it is set, rather than from the moment of the build.
# rpmbuild writes its scripts in CPack's own folder rather than in /var/tmp,
# which a build kept to its own folders cannot write.
set(CPACK_RPM_SPEC_MORE_DEFINE "%global __os_install_post %{nil}
%define _tmppath %{_topdir}
%define packager ${CPACK_PACKAGE_CONTACT}
%define _build_id_links none
%define _buildhost vorlix
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1")

include(CPack)
