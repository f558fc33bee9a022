# The map in a real browser (headless Chromium driven by Selenium): a test of its own, labelled
# "e2e" (it starts processes, so the sanitizer presets leave it out) and "map". Debian's own
# interpreter, whose packages hold Selenium; exit status 77 is a skip, said with its reason.
if(target STREQUAL "test_map")
  find_program(GPS_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT GPS_SYSTEM_PYTHON)
    find_program(GPS_SYSTEM_PYTHON python3 REQUIRED)
  endif()
  add_test(NAME MapBrowser.MarkersStandWhereTheFixesPutThem
    COMMAND ${GPS_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/map/map_browser_test.py --build-dir ${PROJECT_BINARY_DIR})
  set_tests_properties(MapBrowser.MarkersStandWhereTheFixesPutThem PROPERTIES
    LABELS "e2e;map" SKIP_RETURN_CODE 77 TIMEOUT 120)
  # Replay and export from gps-map's history, with an operator's tile server of the test's own.
  add_test(NAME MapBrowser.ReplayAndExport
    COMMAND ${GPS_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/map/map_replay_test.py --build-dir ${PROJECT_BINARY_DIR})
  set_tests_properties(MapBrowser.ReplayAndExport PROPERTIES
    LABELS "e2e;map" SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
# The map's server through gps-host, without a browser: the history and its exports, a restart,
# --keep-days, a full disk, TLS and the login.
if(target STREQUAL "test_map")
  add_test(NAME MapServer.HistoryExportsTlsAndLogin
    COMMAND ${GPS_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/map/map_server_test.py --build-dir ${PROJECT_BINARY_DIR})
  set_tests_properties(MapServer.HistoryExportsTlsAndLogin PROPERTIES LABELS "e2e;map" TIMEOUT 180)
endif()
