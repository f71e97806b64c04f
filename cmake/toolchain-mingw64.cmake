# Cross-compiles for Windows x86-64 with Debian's mingw-w64 toolchain.
# The posix thread model provides std::thread, which the host stand-in needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELKO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELKO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELKO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VELKO_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VELKO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run the Windows programs under Wine. Debian keeps wine64 beside Wine's
# libraries rather than on PATH.
find_program(VELKO_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
if(NOT VELKO_WINE64)
  find_program(VELKO_WINE64 NAMES wine64 wine)
endif()
if(VELKO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELKO_WINE64})
endif()
