# cmake -DGROFF=... -DPAGE=... -P check_manual_page.cmake: fails on any
# warning that groff gives for the manual page.
execute_process(COMMAND ${GROFF} -man -ww -z ${PAGE} RESULT_VARIABLE result ERROR_VARIABLE warnings)
if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff on ${PAGE}: ${result}\n${warnings}")
endif()
