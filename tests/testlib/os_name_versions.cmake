# The OS name under several Windows versions that the Wine prefix presents to one program (its
# AppDefaults key), each against the name the version table gives for the record it returns.
#   cmake -DWINE=... -DPROBE=... -P os_name_versions.cmake
get_filename_component(exe ${PROBE} NAME)
set(key "HKCU\\Software\\Wine\\AppDefaults\\${exe}")
# Wine's version name; the name expected; a version without a manifest is told 6.2 from 8 on.
set(cases
  "winxp64|5.2 product 1 arch 9: Microsoft Windows XP Professional x64 Edition"
  "win2003|5.2 product 3 arch 9: Microsoft Windows Server 2003"
  "vista|6.0 product 1 arch 9: Microsoft Windows Vista"
  "win10|6.2 product 1 arch 9: Microsoft Windows 7")
# (Wine 8 gives win7 and win2008r2 per program the product type of the other now and then, so
# 6.1 is left to the prefix's own default, which test_comm_func reads.)
set(failures 0)
foreach(c ${cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 version)
  list(GET parts 1 expected)
  execute_process(COMMAND ${WINE} reg add ${key} /v Version /d ${version} /f
    OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot set the prefix's version ${version}")
  endif()
  execute_process(COMMAND ${WINE} ${PROBE} OUTPUT_VARIABLE got OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT got STREQUAL expected)
    message(SEND_ERROR "${version}: got '${got}' (${rc}), expected '${expected}'")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "${version}: ${got}")
  endif()
endforeach()
execute_process(COMMAND ${WINE} reg delete ${key} /f OUTPUT_QUIET ERROR_QUIET)
