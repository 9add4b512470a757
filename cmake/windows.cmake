# The Windows build's outside libraries: static libcurl (Schannel, HTTP/2,
# c-ares), nghttp2, c-ares and googletest, cross-built into VELQUIST_WIN_DEPS
# by scripts/build-windows.sh, and the nlohmann headers copied beside them.
if(NOT VELQUIST_WIN_DEPS OR NOT EXISTS "${VELQUIST_WIN_DEPS}/lib/libcurl.a")
  message(FATAL_ERROR "VELQUIST_WIN_DEPS must name the libraries that scripts/build-windows.sh builds")
endif()
set(_deps "${VELQUIST_WIN_DEPS}")

# One executable that needs nothing but Windows' own DLLs, without symbols.
add_link_options(-static -static-libgcc -static-libstdc++ -s)
# The optimisation of the Linux build (RelWithDebInfo), not -O3.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
# windows.h must not turn std::min and std::max into macros.
add_compile_definitions(NOMINMAX)

add_library(PkgConfig::CARES STATIC IMPORTED)
set_target_properties(PkgConfig::CARES PROPERTIES
  IMPORTED_LOCATION "${_deps}/lib/libcares.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include"
  INTERFACE_COMPILE_DEFINITIONS CARES_STATICLIB
  INTERFACE_LINK_LIBRARIES "ws2_32;iphlpapi;advapi32")

add_library(velquist_nghttp2 STATIC IMPORTED)
set_target_properties(velquist_nghttp2 PROPERTIES
  IMPORTED_LOCATION "${_deps}/lib/libnghttp2.a"
  INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${_deps}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "velquist_nghttp2;PkgConfig::CARES;ws2_32;iphlpapi;advapi32;crypt32;bcrypt;secur32")

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include")

set(GTest_DIR "${_deps}/lib/cmake/GTest")
find_package(GTest CONFIG REQUIRED)

# ctest runs the test programs under wine: its 64-bit loader itself, as
# Debian's wine script prints a hint about 32-bit support on every start.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(VELQUIST_WINE NAMES wine64 wine PATHS /usr/lib/wine)
  if(VELQUIST_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${VELQUIST_WINE}")
  endif()
endif()
