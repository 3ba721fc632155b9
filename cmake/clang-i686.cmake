# Cross-build for 32-bit Windows with Debian's Clang 19 and LLD 19, on the MinGW-w64 headers
# and GCC runtime, and run the results under Wine. Clang takes the runtime of the highest
# GCC it finds, 12-win32 over 12-posix: the win32 thread model, as for GCC.
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_C_COMPILER_TARGET i686-w64-mingw32)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_CXX_COMPILER_TARGET i686-w64-mingw32)
set(CMAKE_RC_COMPILER llvm-windres-19)
set(CMAKE_RC_FLAGS_INIT "--target=pe-i386")
set(SONDAREL_LINKER_FLAGS "-fuse-ld=lld")
include(${CMAKE_CURRENT_LIST_DIR}/windows-i686.cmake)
