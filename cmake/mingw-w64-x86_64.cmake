# Cross-compiling for 64-bit Windows with Debian's mingw-w64 toolchain.
#
# The -posix compilers: std::thread and std::mutex need the posix thread
# model. VELQUIST_WIN_DEPS names the prefix holding the static libraries that
# scripts/build-windows.sh builds (curl, nghttp2, c-ares, googletest).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(DEFINED ENV{VELQUIST_WIN_DEPS})
  set(VELQUIST_WIN_DEPS "$ENV{VELQUIST_WIN_DEPS}" CACHE PATH "Prefix of the cross-built libraries")
endif()
if(VELQUIST_WIN_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${VELQUIST_WIN_DEPS}")
endif()
# Build tools come from the host; libraries and headers only from the
# Windows roots, never from /usr.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
