# Makes the Windows Installer package beside the .zip of a Windows build,
# from the very files the .zip was made of. CPack runs it once the .zip is
# made (CPACK_POST_BUILD_SCRIPTS), with the CPACK_ variables of the build.
#
# wixl (Debian: wixl, of msitools) makes the package from
# packaging/windows/kesta.wxs. The wixl of Debian 12 has no <Environment>,
# so msibuild (Debian: msitools) adds the PATH entry afterwards, as the rows
# that WiX's <Environment Action="set" Part="last" System="yes"
# Permanent="no"> would make: the system's PATH gets the folder at its end
# when the package is installed, and loses it when it is uninstalled.
if(NOT CPACK_KESTA_WIXL OR NOT CPACK_KESTA_MSIBUILD)
  message(WARNING "wixl or msibuild is missing (Debian: wixl, msitools): no .msi is made")
  return()
endif()
set(files "${CPACK_TEMPORARY_DIRECTORY}")
set(msi "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi")
foreach(name kesta.exe kesta.txt LICENSE.txt README-Windows.txt)
  if(NOT EXISTS "${files}/${name}")
    message(FATAL_ERROR "the .zip's files in ${files} lack ${name}")
  endif()
endforeach()
file(REMOVE "${msi}")
# wixl finds each file's source relative to its working directory.
execute_process(
  COMMAND "${CPACK_KESTA_WIXL}" -a x64 -D "Version=${CPACK_PACKAGE_VERSION}" -o "${msi}"
          "${CPACK_KESTA_WXS}"
  WORKING_DIRECTORY "${files}" RESULT_VARIABLE outcome)
if(NOT outcome EQUAL 0)
  message(FATAL_ERROR "wixl could not make ${msi}: ${outcome}")
endif()
execute_process(
  COMMAND "${CPACK_KESTA_MSIBUILD}" "${msi}"
    -q "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)"
    -q "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('Path', '=-*PATH', '[~];[INSTALLDIR]', 'Program')"
    -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
    -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)"
  RESULT_VARIABLE outcome)
if(NOT outcome EQUAL 0)
  file(REMOVE "${msi}")
  message(FATAL_ERROR "msibuild could not add the PATH entry to ${msi}: ${outcome}")
endif()
message(STATUS "Windows Installer package: ${msi}")
