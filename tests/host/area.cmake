# The command lines of the tools, parsed in the test's own process (host_parts_test.cpp).
if(target STREQUAL "test_host")
  target_link_libraries(${target} PRIVATE gps_client_options gps_webserver_options gps_replay_options
    gps_loadbench_options)
endif()
