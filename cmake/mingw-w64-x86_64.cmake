# Cross-compiling for Windows x86-64 with Debian's MinGW-w64 GCC, posix thread model (the win32
# model has no std::thread). Everything links statically: no MinGW DLL ships with the program.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TARVEX_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARVEX_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVEX_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVEX_MINGW_HOST}-windres)
set(CMAKE_AR ${TARVEX_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TARVEX_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${TARVEX_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Windows programs run here under wine (tests, the single-instance probe, benchmarks).
find_program(TARVEX_WINE wine)
if(TARVEX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVEX_WINE})
endif()
