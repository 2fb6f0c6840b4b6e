# Cross-compiles the 32-bit Windows build with mingw-w64 and runs what it builds under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TRIPLET i686-w64-mingw32)
find_program(MINGW_CXX ${TRIPLET}-g++)
if(NOT MINGW_CXX)
  message(FATAL_ERROR "${TRIPLET}-g++ not found: install g++-mingw-w64-i686-win32 (see README)")
endif()
set(CMAKE_C_COMPILER ${TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${TRIPLET}-windres)
find_program(WIDL_EXECUTABLE NAMES ${TRIPLET}-widl widl REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

find_program(WINE_EXECUTABLE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_EXECUTABLE})
