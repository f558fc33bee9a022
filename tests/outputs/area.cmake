# The upload tests run a real HTTP server: cpp-httplib, which Debian ships as a compiled library
# whose Request layout depends on its build flags, so its pkg-config flags come along.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(${target} PRIVATE PkgConfig::HTTPLIB)
