# The shipped programs use the toolchain's own, win32, thread model. A GoogleTest program
# needs std::mutex, which only the posix model has: sondarel_posix_thread_model(target)
# compiles and links that target against the posix model's C++ headers and runtime.
function(sondarel_posix_thread_model target)
  if(NOT SONDAREL_POSIX_RUNTIME_DIR)
    return()  # a native toolchain: one thread model for everything
  endif()
  target_compile_options(${target} PRIVATE -nostdinc++)
  target_include_directories(${target} SYSTEM BEFORE PRIVATE ${SONDAREL_POSIX_CXX_INCLUDE_DIRS})
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "STATIC_LIBRARY")
    target_link_directories(${target} BEFORE PRIVATE ${SONDAREL_POSIX_RUNTIME_DIR})
    target_link_options(${target} PRIVATE -pthread)
  endif()
endfunction()

# The toolchain's own model must be one whose C++ runtime does not thread through winpthreads.
if(SONDAREL_POSIX_RUNTIME_DIR)
  include(CheckCXXSourceCompiles)
  check_cxx_source_compiles("#include <mutex>
#ifdef __WINPTHREADS_VERSION
#error the C++ runtime uses winpthreads
#endif
int main() { return 0; }" SONDAREL_SHIPPED_RUNTIME_WITHOUT_WINPTHREADS)
  if(NOT SONDAREL_SHIPPED_RUNTIME_WITHOUT_WINPTHREADS)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} uses the posix thread model: what ships would pull in "
                        "winpthreads, which imports GetTickCount64 (absent from Windows XP). Use its win32 model.")
  endif()
endif()
