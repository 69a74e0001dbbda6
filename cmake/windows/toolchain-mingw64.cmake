# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the -posix thread
# variant: the win32 one lacks std::thread and std::mutex). Tests run under Wine.
# VQ_WINDOWS_PREFIX names the prefix that scripts/build-windows fills with the
# libraries built for Windows; packages are looked for there and in mingw's own root.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VQ_WINDOWS_PREFIX)
if(VQ_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${VQ_WINDOWS_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${VQ_WINDOWS_PREFIX})
  # pkg-config must see the prefix's .pc files only, never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} ${VQ_WINDOWS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian's wine64 package keeps its launcher in Wine's library folder, off PATH.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
