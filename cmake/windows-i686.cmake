# What both cross-builds for 32-bit Windows share; included by each compiler's toolchain file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Only Windows system DLLs at load time: the compiler's own runtime goes in statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${SONDAREL_LINKER_FLAGS} -static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${SONDAREL_LINKER_FLAGS} -static -static-libgcc -static-libstdc++")

# What ships uses the win32 thread model, which in GCC 12 has no std::thread or std::mutex, so
# nothing can pull in winpthreads (it imports GetTickCount64, which Windows XP lacks).
# GoogleTest needs std::mutex: its programs compile and link against the posix model's C++
# headers and runtime, found where the posix driver keeps them (see cmake/ThreadModel.cmake).
execute_process(COMMAND i686-w64-mingw32-g++-posix -print-libgcc-file-name
                OUTPUT_VARIABLE posix_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(SONDAREL_POSIX_RUNTIME_DIR "${posix_libgcc}" DIRECTORY)
set(SONDAREL_POSIX_CXX_INCLUDE_DIRS ${SONDAREL_POSIX_RUNTIME_DIR}/include/c++
    ${SONDAREL_POSIX_RUNTIME_DIR}/include/c++/i686-w64-mingw32 ${SONDAREL_POSIX_RUNTIME_DIR}/include/c++/backward)

find_program(WINE_PROGRAM NAMES wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_PROGRAM})
