# Writes OUTPUT with VERSION and the git revision of SOURCE_DIR (with "-dirty" when the tree has
# uncommitted changes); without git or outside a checkout, the version alone.
set(revision "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
    OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(revision "")
  else()
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} diff --quiet HEAD --
      RESULT_VARIABLE dirty OUTPUT_QUIET ERROR_QUIET)
    if(dirty EQUAL 1)
      string(APPEND revision "-dirty")
    endif()
  endif()
endif()
set(GPS_VERSION "${VERSION}")
set(GPS_REVISION "${revision}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/gps_version_text.cpp.in ${OUTPUT} @ONLY)
