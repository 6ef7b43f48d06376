# What both MinGW-w64 toolchain files share; each sets VRX_MINGW_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR first and then includes this.
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model, so that libstdc++'s std::thread and friends exist.
set(CMAKE_C_COMPILER ${VRX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VRX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VRX_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VRX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The static zlib, not the import library of zlib1.dll: the programs must run
# with no DLL beside them.
set(ZLIB_USE_STATIC_LIBS ON)
set(ZLIB_LIBRARY /usr/${VRX_MINGW_TRIPLE}/lib/libz.a CACHE FILEPATH "Static zlib for Windows")
set(ZLIB_INCLUDE_DIR /usr/${VRX_MINGW_TRIPLE}/include CACHE PATH "zlib headers for Windows")
