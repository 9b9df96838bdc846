# Checks that kesta.exe carries a version resource with the project's
# version, as Explorer and deployment tools read it: windres turns the
# resource back into its source.
#
#   cmake -D WINDRES=windres -D PROGRAM=kesta.exe -D VERSION=1.0.0
#         -P version_resource_test.cmake
execute_process(COMMAND ${WINDRES} -i ${PROGRAM} -O rc
                OUTPUT_VARIABLE resource ERROR_VARIABLE failure RESULT_VARIABLE outcome)
if(NOT outcome EQUAL 0)
  message(FATAL_ERROR "windres could not read the resources of ${PROGRAM}: ${failure}")
endif()
string(REPLACE "." ", " numbers "${VERSION}")
foreach(expected "VERSIONINFO" "FILEVERSION ${numbers}, 0" "PRODUCTVERSION ${numbers}, 0"
                 "VALUE \"FileVersion\", \"${VERSION}\"" "VALUE \"ProductVersion\", \"${VERSION}\""
                 "VALUE \"OriginalFilename\", \"kesta.exe\"" "VALUE \"ProductName\", \"KESTA\"")
  string(FIND "${resource}" "${expected}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the resources of ${PROGRAM} lack ${expected}:\n${resource}")
  endif()
endforeach()
