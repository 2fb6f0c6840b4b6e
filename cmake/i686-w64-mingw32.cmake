# Cross-compiles the 32-bit Windows build with mingw-w64's g++. Only the toolchain: what the
# tests need to run (Wine, GoogleTest) is looked up by the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TRIPLET i686-w64-mingw32)
find_program(MINGW_CXX ${TRIPLET}-g++)
if(NOT MINGW_CXX)
  message(FATAL_ERROR "${TRIPLET}-g++ not found: install g++-mingw-w64-i686-win32 (tools/install-deps.sh)")
endif()
set(CMAKE_C_COMPILER ${TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MINGW_CXX})
set(CMAKE_RC_COMPILER ${TRIPLET}-windres)

# The target's headers and libraries sit beside the compiler's bin folder: /usr/<triplet> here.
get_filename_component(MINGW_PREFIX ${MINGW_CXX} DIRECTORY)
get_filename_component(MINGW_PREFIX ${MINGW_PREFIX}/../${TRIPLET} ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH ${MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
