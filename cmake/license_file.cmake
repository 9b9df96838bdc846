# Writes the license in the form a package carries it, from LICENSE at the top
# of the tree, so that the text is kept in one place only.
#
#   cmake -D LICENSE=LICENSE -D OUTPUT=file -D FORM=copyright|crlf
#         -P license_file.cmake
#
# FORM=copyright gives Debian's machine-readable copyright file: one paragraph
# for all files with the copyright holder, then the license text as a
# stand-alone License paragraph (Debian calls the MIT license "Expat").
# FORM=crlf gives the text as it is, with the CR LF line ends of a Windows text
# file.
file(READ ${LICENSE} text)
if(FORM STREQUAL "crlf")
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
elseif(FORM STREQUAL "copyright")
  if(NOT text MATCHES "Copyright \\(c\\) ([^\n]+)\n(.*)$")
    message(FATAL_ERROR "${LICENSE} has no line \"Copyright (c) YEAR HOLDER\"")
  endif()
  set(holder "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" terms)
  # Continuation lines begin with a space; an empty line is a lone ".".
  string(REGEX REPLACE "\n\n" "\n.\n" terms "${terms}")
  string(REGEX REPLACE "\n" "\n " terms "${terms}")
  set(text "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: kesta

Files: *
Copyright: ${holder}
License: Expat

License: Expat
 ${terms}
")
else()
  message(FATAL_ERROR "license_file.cmake: FORM must be copyright or crlf, not \"${FORM}\"")
endif()
file(WRITE ${OUTPUT} "${text}")
