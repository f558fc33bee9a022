# The command lines of the programs, parsed in the test's own process.
target_link_libraries(${target} PRIVATE gps_cli gps_host_core gps_client_options gps_webserver_options
  gps_replay_options gps_loadbench_options)
