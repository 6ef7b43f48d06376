# Cross build for 64-bit Windows with the Debian MinGW-w64 toolchain
# (packages g++-mingw-w64-x86-64-posix and libz-mingw-w64-dev). The release
# is the 32-bit build; this one runs the tests under wine64 where a machine
# cannot start 32-bit programs (see .ci/windows.sh):
#   cmake -S . -B build-win64 -G Ninja --toolchain cmake/mingw-x86_64.cmake -DVRX_TESTS=OFF
set(VRX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
