cmake_minimum_required(VERSION 3.25)
# cmake -DSOURCE=<tree> -P check_layers.cmake
#
# The layers of src/ from the bottom up; a file may include its own layer and
# the ones below it, never one above. Includes are written from src/
# ("platform/platform.h"), never with "../", in the tests and fuzz targets
# too. Only the entry (src/main/main.cpp) and the platform itself include
# platform/platform.h, so that the core reaches the operating system only
# through what it is handed; and above the platform only C++ library headers
# that cannot talk to the operating system are included (no <ctime>,
# <cstdio>, <unistd.h>, ...).
set(layers platform timewindow main)
set(platform_users src/main/main.cpp)
set(pure_headers algorithm array bit compare concepts cstddef cstdint initializer_list iterator limits
                 optional span string_view type_traits utility)

set(failures "")
file(GLOB_RECURSE files RELATIVE ${SOURCE} ${SOURCE}/src/* ${SOURCE}/tests/*.cpp ${SOURCE}/tests/*.h
     ${SOURCE}/fuzz/*.cpp ${SOURCE}/bench/*.c)
foreach(file IN LISTS files)
  if(NOT file MATCHES "\\.(h|cpp|c)$")
    continue()
  endif()
  file(STRINGS ${SOURCE}/${file} includes REGEX "^[ \t]*#[ \t]*include")
  set(rank "")
  if(file MATCHES "^src/([^/]+)/")
    set(layer ${CMAKE_MATCH_1})
    list(FIND layers ${layer} rank)
    if(rank EQUAL -1)
      string(APPEND failures "${file}: src/${layer} is not one of the layers (${layers})\n")
      continue()
    endif()
  endif()
  foreach(line IN LISTS includes)
    if(line MATCHES "\\.\\./")
      string(APPEND failures "${file}: ${line}: write it from src/, without ../\n")
    endif()
    if(rank STREQUAL "")
      continue()
    endif()
    if(line MATCHES "\"([^\"]*)\"")
      set(included ${CMAKE_MATCH_1})
      if(NOT included MATCHES "^([^/]+)/")
        string(APPEND failures "${file}: ${line}: write it from src/ (layer/file.h)\n")
        continue()
      endif()
      list(FIND layers ${CMAKE_MATCH_1} included_rank)
      if(included_rank EQUAL -1)
        string(APPEND failures "${file}: ${line}: not a file of a layer of src/\n")
      elseif(included_rank GREATER rank)
        string(APPEND failures "${file}: ${line}: ${layer} sits below ${CMAKE_MATCH_1} and may not include it\n")
      elseif(included STREQUAL "platform/platform.h" AND NOT layer STREQUAL "platform"
             AND NOT file IN_LIST platform_users)
        string(APPEND failures "${file}: ${line}: only ${platform_users} reaches the platform; the core is handed what it needs\n")
      endif()
    elseif(NOT layer STREQUAL "platform" AND line MATCHES "<([^>]*)>")
      if(NOT CMAKE_MATCH_1 IN_LIST pure_headers)
        string(APPEND failures "${file}: ${line}: a header that can reach the operating system belongs in src/platform\n")
      endif()
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "Includes that break the layers:\n${failures}")
endif()
list(LENGTH files count)
message(STATUS "layers hold in ${count} files")
