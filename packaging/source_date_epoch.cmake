# The time that every package's files carry, so that two builds of one
# commit make the same packages: SOURCE_DATE_EPOCH where it is set, else what
# a source release wrote into its tree, else the time of the checkout's
# commit. Run as a script, it prints it:
#
#   cmake -DSOURCE=<tree> -P packaging/source_date_epoch.cmake
function(vorlix_source_date_epoch source result)
  set(epoch "")
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  elseif(EXISTS ${source}/SOURCE_DATE_EPOCH)
    file(STRINGS ${source}/SOURCE_DATE_EPOCH epoch LIMIT_COUNT 1)
  elseif(EXISTS ${source}/.git)
    find_program(vorlix_git git)
    if(vorlix_git)
      execute_process(COMMAND ${vorlix_git} -C ${source} log -1 --format=%ct
                      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    set(epoch "")
  endif()
  set(${result} "${epoch}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  vorlix_source_date_epoch(${SOURCE} epoch)
  if(NOT epoch)
    message(FATAL_ERROR "no SOURCE_DATE_EPOCH: set it, or build from a git checkout or a source release")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${epoch})
endif()
