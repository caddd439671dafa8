# cmake -DSIZE=size -DREADELF=readelf -DPROGRAM=Vorlix -DLIMIT=65536 -DSEGMENTS=2 -P check_size.cmake:
# the program's code and data (size(1)'s text plus data; the zeroed bss
# takes no room in the file) stay within LIMIT bytes, and the kernel maps
# SEGMENTS loadable segments of it at each start.
execute_process(COMMAND ${SIZE} -B ${PROGRAM} OUTPUT_VARIABLE table RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT table MATCHES "\n[ \t]*([0-9]+)[ \t]+([0-9]+)[ \t]+[0-9]+")
  message(FATAL_ERROR "${SIZE} -B ${PROGRAM} gave no sizes:\n${table}")
endif()
math(EXPR held "${CMAKE_MATCH_1} + ${CMAKE_MATCH_2}")
if(held GREATER LIMIT)
  message(FATAL_ERROR "${PROGRAM} holds ${held} bytes of code and data (text ${CMAKE_MATCH_1}, data "
                      "${CMAKE_MATCH_2}), more than ${LIMIT}")
endif()
message(STATUS "${PROGRAM}: ${held} bytes of code and data (text ${CMAKE_MATCH_1}, data ${CMAKE_MATCH_2}), "
               "within ${LIMIT}")

execute_process(COMMAND ${READELF} -lW ${PROGRAM} OUTPUT_VARIABLE headers RESULT_VARIABLE result)
string(REGEX MATCHALL "\n +LOAD " loads "${headers}")
list(LENGTH loads count)
if(NOT result EQUAL 0 OR NOT count EQUAL SEGMENTS)
  message(FATAL_ERROR "${PROGRAM} has ${count} loadable segments (${READELF} -lW), not ${SEGMENTS}:\n${headers}")
endif()
message(STATUS "${PROGRAM}: ${count} loadable segments")
