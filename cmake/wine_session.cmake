# Starts or ends the Wine session in which the tests of a Windows build run.
#
#   cmake -D WINE=/usr/bin/wine -D WINESERVER=/usr/bin/wineserver
#         -D WINE_PREFIX=DIR -D ACTION=start|stop -P wine_session.cmake
#
# The session's wineserver stays up until it is stopped, and Wine's own
# services are started by a first run with the real clock. Without this the
# first test to start Wine would start them, and a test that runs kesta with a
# frozen clock (faketime) would hand its clock to them: the services and every
# later Wine program would then wait forever.
set(ENV{WINEPREFIX} "${WINE_PREFIX}")
set(ENV{WINEDEBUG} "-all")

function(run)
  execute_process(COMMAND ${ARGN} INPUT_FILE /dev/null
                  OUTPUT_FILE "${WINE_PREFIX}.log" ERROR_FILE "${WINE_PREFIX}.log"
                  RESULT_VARIABLE outcome)
  set(outcome "${outcome}" PARENT_SCOPE)
endfunction()

if(ACTION STREQUAL "start")
  file(MAKE_DIRECTORY "${WINE_PREFIX}")
  # A server left from building (finding the tests runs them) would end by
  # itself a few seconds after its last program.
  run(${WINESERVER} -k)
  run(${WINESERVER} -w)
  run(${WINESERVER} -p)
  if(NOT outcome EQUAL 0)
    message(FATAL_ERROR "wineserver -p failed (${outcome}); see ${WINE_PREFIX}.log")
  endif()
  run(${WINE} wineboot --init)
  if(NOT outcome EQUAL 0)
    message(FATAL_ERROR "wineboot failed (${outcome}); see ${WINE_PREFIX}.log")
  endif()
elseif(ACTION STREQUAL "stop")
  run(${WINESERVER} -k)
  run(${WINESERVER} -w)
else()
  message(FATAL_ERROR "ACTION must be start or stop")
endif()
