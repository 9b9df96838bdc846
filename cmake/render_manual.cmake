# Renders the manual page as plain text, for systems that have no man, and
# fails on any warning of groff, so that a faulty page does not go out.
#
#   cmake -D GROFF=groff -D SOURCE=kesta.1 [-D OUTPUT=kesta.txt]
#         [-D LINE_END=CRLF] -P render_manual.cmake
#
# Without OUTPUT the page is only checked. LINE_END=CRLF gives the text the
# line ends of a Windows text file.
execute_process(
  COMMAND ${GROFF} -man -Tascii -ww -P -c -P -b -P -u ${SOURCE}
  OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE outcome)
if(NOT outcome EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff could not render ${SOURCE} cleanly (${outcome}):\n${warnings}")
endif()
if(NOT OUTPUT)
  return()
endif()
if(LINE_END STREQUAL "CRLF")
  string(REPLACE "\n" "\r\n" text "${text}")
endif()
file(WRITE ${OUTPUT} "${text}")
