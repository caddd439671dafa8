# Run by cpack's External generator with the staged Windows files in
# CPACK_TEMPORARY_DIRECTORY: builds vorlix-VERSION-win64.msi with wixl, then
# adds to it what wixl has no element for, the folder on the system PATH.

set(staging ${CPACK_TEMPORARY_DIRECTORY})
set(msi ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi)

# A new product code for every version, the same for every build of one:
# Windows Installer replaces a product by its upgrade code and tells the
# versions apart by their product codes.
string(UUID product_code NAMESPACE A7ED5527-0DC2-4875-A76E-6A32D765158E
       NAME "Vorlix ${CPACK_PACKAGE_VERSION}" TYPE SHA1 UPPER)

# wixl finds the files named in the source relative to where it runs.
execute_process(COMMAND ${CPACK_VORLIX_WIXL} --arch x64 -D Version=${CPACK_PACKAGE_VERSION}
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
execute_process(COMMAND ${CPACK_VORLIX_MSIBUILD} ${msi}
  -q "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)"
  -q "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('VorlixPath', '=-*PATH', '[~];[INSTALLDIR]', 'Program')"
  -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
  -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "msibuild failed: ${result}")
endif()

set(CPACK_EXTERNAL_BUILT_PACKAGES ${msi})
