cmake_minimum_required(VERSION 3.25)
# cmake -DSOURCE=<tree> -DWORK=<folder> -P check_mutations.cmake
#
# The layering check holds the rules it states: a copy of src/ passes it, and
# each copy with one include that breaks a rule fails it with that rule's
# words.
set(check ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake)

function(run_check tree result_variable output_variable)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE=${tree} -P ${check}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${result_variable} ${result} PARENT_SCOPE)
  set(${output_variable} "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(COPY ${SOURCE}/src DESTINATION ${WORK}/unchanged)
run_check(${WORK}/unchanged result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the sources as they are fail the layering check:\n${output}")
endif()

# file | the include added | words of the rule it breaks
set(mutations
  "src/main/decision.cpp|#include \"platform/platform.h\"|only src/main/main.cpp reaches the platform"
  "src/timewindow/interval.cpp|#include \"platform/platform.h\"|only src/main/main.cpp reaches the platform"
  "src/timewindow/interval.cpp|#include <ctime>|can reach the operating system"
  "src/main/run.cpp|#include <cstdio>|can reach the operating system"
  "src/main/line_output.cpp|#include <unistd.h>|can reach the operating system"
  "src/timewindow/clock_time.h|#include \"main/run.h\"|timewindow sits below main"
  "src/main/decision.h|#include \"../timewindow/interval.h\"|without ../")
set(failures "")
set(index 0)
foreach(mutation IN LISTS mutations)
  string(REPLACE "|" ";" parts "${mutation}")
  list(GET parts 0 file)
  list(GET parts 1 include)
  list(GET parts 2 words)
  math(EXPR index "${index} + 1")
  set(tree ${WORK}/mutation-${index})
  file(COPY ${SOURCE}/src DESTINATION ${tree})
  file(APPEND ${tree}/${file} "${include}\n")
  run_check(${tree} result output)
  # CMake wraps the lines of a message; the words are looked for unwrapped.
  string(REGEX REPLACE "[ \t\n]+" " " flat "${output}")
  if(result EQUAL 0 OR NOT flat MATCHES "${words}")
    string(APPEND failures "${file} with ${include}: expected a failure saying \"${words}\", got:\n${output}\n")
  else()
    message(STATUS "caught: ${file} with ${include}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
