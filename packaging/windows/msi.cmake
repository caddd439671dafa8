# Run by cpack's External generator with the staged Windows files in
# CPACK_TEMPORARY_DIRECTORY: builds vorlix-VERSION-win64.msi with wixl, then
# adds to it what wixl has no element for, the folder on the system PATH,
# and the package code, which wixl does not take from its source.

set(staging ${CPACK_TEMPORARY_DIRECTORY})
set(msi ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi)

# A new product code for every version, the same for every build of one:
# Windows Installer replaces a product by its upgrade code and tells the
# versions apart by their product codes.
string(UUID product_code NAMESPACE A7ED5527-0DC2-4875-A76E-6A32D765158E
       NAME "Vorlix ${CPACK_PACKAGE_VERSION}" TYPE SHA1 UPPER)

# The rest of the installer follows from the version and the time of the
# commit (SOURCE_DATE_EPOCH, which string(TIMESTAMP) reads; the moment of the
# build only where there is none), never from the moment or a random source:
# - the package code, which tells one installer file from another: wixl
#   draws a random one whatever the source says, and msibuild sets it again,
#   with the summary's subject, author and template as wixl wrote them;
# - the time of each file in the cabinet, which wixl takes from the file;
# - the times of the summary information (created, last saved), which wixl
#   and msibuild take from the clock: both run under faketime, stopped at
#   that time (-f: faketime's plain date would start a clock that runs on
#   from it, and a slow wixl would write a second later), with the files'
#   real times (NO_FAKE_STAT). A faketime that
#   the whole build runs under (reprotest's, a year ahead) is put aside for
#   them: nested, libfaketime mixes the two clocks.
string(TIMESTAMP epoch "%s" UTC)
string(TIMESTAMP clock "%Y-%m-%d %H:%M:%S" UTC)
string(UUID package_code NAMESPACE A7ED5527-0DC2-4875-A76E-6A32D765158E
       NAME "Vorlix ${CPACK_PACKAGE_VERSION} package ${epoch}" TYPE SHA1 UPPER)
file(GLOB_RECURSE staged ${staging}/*)
execute_process(COMMAND touch -d @${epoch} ${staged} COMMAND_ERROR_IS_FATAL ANY)
set(fixed_clock "")
if(CPACK_VORLIX_FAKETIME)
  set(fixed_clock ${CMAKE_COMMAND} -E env --unset=LD_PRELOAD --unset=FAKETIME --unset=FAKETIME_SHARED
                  TZ=UTC0 NO_FAKE_STAT=1 ${CPACK_VORLIX_FAKETIME} -f ${clock})
endif()

# wixl finds the files named in the source relative to where it runs.
execute_process(COMMAND ${fixed_clock} ${CPACK_VORLIX_WIXL} --arch x64 -D Version=${CPACK_PACKAGE_VERSION}
                        -D ProductCode=${product_code}
                        -o ${msi} ${CPACK_VORLIX_SOURCE_DIR}/packaging/windows/vorlix.wxs
                WORKING_DIRECTORY ${staging} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "wixl failed: ${result}")
endif()

# Environment's name "=-*PATH" means: set on install (=), take away on
# removal (-), in the system's environment (*); the value "[~];[INSTALLDIR]"
# appends the folder to what PATH holds. The two standard actions that write
# and remove such strings run where Windows Installer's own order puts them.
execute_process(COMMAND ${fixed_clock} ${CPACK_VORLIX_MSIBUILD} ${msi}
  -q "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)"
  -q "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('VorlixPath', '=-*PATH', '[~];[INSTALLDIR]', 'Program')"
  -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
  -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)"
  # Last: msibuild takes every word after -s as its values.
  -s "Vorlix ${CPACK_PACKAGE_VERSION}" "Vorlix developers" "x64;1033" "{${package_code}}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "msibuild failed: ${result}")
endif()

set(CPACK_EXTERNAL_BUILT_PACKAGES ${msi})
