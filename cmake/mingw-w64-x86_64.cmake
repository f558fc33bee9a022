# Cross build for Windows x86-64 with Debian's mingw-w64 (the posix thread model, winpthreads).
# Programs run through Wine. GPS_WINDOWS_DEPS names the folder where scripts/windows-deps.sh
# installed json-c, libcurl, libxml2, zlib and GoogleTest; only it is searched for them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(GPS_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${GPS_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GPS_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${GPS_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${GPS_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${GPS_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT GPS_WINDOWS_DEPS)
  set(GPS_WINDOWS_DEPS "$ENV{GPS_WINDOWS_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${GPS_MINGW_TRIPLE} ${GPS_WINDOWS_DEPS})
set(CMAKE_PREFIX_PATH ${GPS_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config looks at the cross dependencies only, never at the host's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${GPS_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Debian puts the 64-bit loader outside PATH.
find_program(GPS_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(GPS_WINE64 NAMES wine64 wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${GPS_WINE64})
