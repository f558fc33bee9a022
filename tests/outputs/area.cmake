# The upload tests run a real HTTP server: cpp-httplib, which Debian ships as a compiled library
# whose Request layout depends on its build flags, so its pkg-config flags come along.
# The Windows build compiles the header-only form that scripts/windows-deps.sh installs.
if(WIN32)
  find_path(GPS_HTTPLIB_INCLUDE httplib.h REQUIRED)
  target_include_directories(${target} PRIVATE ${GPS_HTTPLIB_INCLUDE})
  target_link_libraries(${target} PRIVATE ws2_32)
else()
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(${target} PRIVATE PkgConfig::HTTPLIB)
endif()
