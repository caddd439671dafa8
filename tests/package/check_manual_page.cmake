# cmake -DGROFF=... -DPAGE=... -DVERSION=... -P check_manual_page.cmake: fails
# on any warning that groff gives for the manual page, and where the page names
# another version than the project's.
execute_process(COMMAND ${GROFF} -man -ww -z ${PAGE} RESULT_VARIABLE result ERROR_VARIABLE warnings)
if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff on ${PAGE}: ${result}\n${warnings}")
endif()

# The version it names is the project's.
file(STRINGS ${PAGE} title REGEX "^\\.TH ")
if(NOT title MATCHES "\"Vorlix ${VERSION}\"")
  message(FATAL_ERROR "${PAGE} names another version than ${VERSION}: ${title}")
endif()
