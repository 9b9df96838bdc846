# Compresses one file the way Debian wants it in a package: at the highest
# level and without the original name or time stamp in the header (gzip -9n),
# so that the same input always gives the same bytes.
#
#   cmake -D GZIP=gzip -D INPUT=file -D OUTPUT=file.gz -P gzip_file.cmake
execute_process(
  COMMAND ${GZIP} -9n -c ${INPUT}
  OUTPUT_FILE ${OUTPUT}.partial RESULT_VARIABLE outcome ERROR_VARIABLE errors)
if(NOT outcome EQUAL 0)
  file(REMOVE ${OUTPUT}.partial)
  message(FATAL_ERROR "gzip could not compress ${INPUT} (${outcome}):\n${errors}")
endif()
file(RENAME ${OUTPUT}.partial ${OUTPUT})
