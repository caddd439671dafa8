# cmake -DINPUT=... -DOUTPUT=... -P gzip.cmake: compresses a file as Debian
# expects it, at the best level and with no name or time stamp inside.
execute_process(COMMAND gzip -9 -n -c ${INPUT} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip ${INPUT}: ${result}")
endif()
