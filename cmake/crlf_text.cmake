# Writes a text file with the CR LF line ends of a Windows text file.
#
#   cmake -D INPUT=file -D OUTPUT=file -P crlf_text.cmake
file(READ ${INPUT} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
