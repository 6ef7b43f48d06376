# Cross build for 32-bit Windows with the Debian MinGW-w64 toolchain
# (packages g++-mingw-w64-i686-posix and libz-mingw-w64-dev):
#   cmake -S . -B build-win32 -G Ninja --toolchain cmake/mingw-i686.cmake -DVRX_TESTS=OFF
set(VRX_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
