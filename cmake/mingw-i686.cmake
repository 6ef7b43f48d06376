# Cross build for 32-bit Windows with the Debian MinGW-w64 toolchain
# (packages g++-mingw-w64-i686-posix and libz-mingw-w64-dev):
#   cmake -S . -B build-win32 -G Ninja --toolchain cmake/mingw-i686.cmake -DVRX_TESTS=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(VRX_MINGW_TRIPLE i686-w64-mingw32)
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
