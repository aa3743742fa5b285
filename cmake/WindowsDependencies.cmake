# The same dependency targets the Linux build finds, made for the mingw cross-build: Boost (headers
# only) from Debian's headers, shown to the compiler through a folder that holds only a link to them
# so no other Linux header can leak in; libsodium, fmt, TurboJPEG and zlib from the static builds
# scripts/windows-deps leaves in VARNOLT_WINDOWS_DEPS.
set(VARNOLT_WINDOWS_DEPS "" CACHE PATH "libsodium, fmt, TurboJPEG and zlib built for mingw (scripts/windows-deps prints it)")
if(NOT EXISTS "${VARNOLT_WINDOWS_DEPS}/lib/libsodium.a" OR NOT EXISTS "${VARNOLT_WINDOWS_DEPS}/lib/libfmt.a"
   OR NOT EXISTS "${VARNOLT_WINDOWS_DEPS}/lib/libturbojpeg.a" OR NOT EXISTS "${VARNOLT_WINDOWS_DEPS}/lib/libz.a")
  message(FATAL_ERROR "VARNOLT_WINDOWS_DEPS must name the folder scripts/windows-deps prints")
endif()

set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(name boost)
  if(NOT EXISTS ${host_headers}/${name})
    file(CREATE_LINK /usr/include/${name} ${host_headers}/${name} SYMBOLIC)
  endif()
endforeach()

add_library(Boost::boost INTERFACE IMPORTED)
target_include_directories(Boost::boost SYSTEM INTERFACE ${host_headers})
# Asio on Windows: Windows 10's socket and I/O completion interfaces.
target_compile_definitions(Boost::boost INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(Boost::boost INTERFACE ws2_32 mswsock)

add_library(fmt::fmt STATIC IMPORTED)
set_target_properties(fmt::fmt PROPERTIES IMPORTED_LOCATION ${VARNOLT_WINDOWS_DEPS}/lib/libfmt.a)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${VARNOLT_WINDOWS_DEPS}/include)

add_library(PkgConfig::SODIUM STATIC IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES IMPORTED_LOCATION ${VARNOLT_WINDOWS_DEPS}/lib/libsodium.a)
target_include_directories(PkgConfig::SODIUM SYSTEM INTERFACE ${VARNOLT_WINDOWS_DEPS}/include)
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
target_link_libraries(PkgConfig::SODIUM INTERFACE advapi32)

# TurboJPEG (libjpeg-turbo with its SIMD code), linked statically: no DLL beside the exe.
add_library(PkgConfig::TURBOJPEG STATIC IMPORTED)
set_target_properties(PkgConfig::TURBOJPEG PROPERTIES IMPORTED_LOCATION ${VARNOLT_WINDOWS_DEPS}/lib/libturbojpeg.a)
target_include_directories(PkgConfig::TURBOJPEG SYSTEM INTERFACE ${VARNOLT_WINDOWS_DEPS}/include)

# zlib, linked statically, for the screen updates' palette indices.
add_library(PkgConfig::ZLIB STATIC IMPORTED)
set_target_properties(PkgConfig::ZLIB PROPERTIES IMPORTED_LOCATION ${VARNOLT_WINDOWS_DEPS}/lib/libz.a)
target_include_directories(PkgConfig::ZLIB SYSTEM INTERFACE ${VARNOLT_WINDOWS_DEPS}/include)

find_package(Threads REQUIRED)

# GoogleTest from Debian's sources, built with the project's compiler.
if(VARNOLT_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# One file that runs on its own: the C and C++ runtimes linked in, only system DLLs imported; code
# and data nothing refers to are left out of it.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-static -static-libgcc -static-libstdc++ -Wl,--gc-sections)
