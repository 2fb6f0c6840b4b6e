# The event source's message table, compiled from its message file and embedded as
# MESSAGETABLE 1. The one place that picks the message compiler: windmc with mingw-w64, mc
# (the Windows SDK's) with Visual Studio. Both take the same switches and write the table as
# MSG00409.bin, the file name the message file gives English (United States).
set(MESSAGES_MC ${CMAKE_SOURCE_DIR}/resources/EventMessages.mc)
set(MESSAGES_DIR ${CMAKE_BINARY_DIR}/resources)
set(MESSAGES_BIN ${MESSAGES_DIR}/MSG00409.bin)

if(MSVC)
  # As for midl: MSBuild runs custom commands with the Windows SDK's tools on the path.
  if(CMAKE_GENERATOR MATCHES "^Visual Studio")
    set(MC_EXECUTABLE mc)
  else()
    find_program(MC_EXECUTABLE mc)
    if(NOT MC_EXECUTABLE)
      message(FATAL_ERROR "mc not found: configure from a Visual Studio developer prompt for x86, "
                          "or use the Visual Studio generator (cmake --preset windows-x86)")
    endif()
  endif()
  set(messages_compiler ${MC_EXECUTABLE})
else()
  find_program(WINDMC_EXECUTABLE NAMES i686-w64-mingw32-windmc windmc)
  if(NOT WINDMC_EXECUTABLE)
    message(FATAL_ERROR "No message compiler found (i686-w64-mingw32-windmc or windmc): install "
                        "binutils-mingw-w64-i686 (tools/install-deps.sh; on MSYS2: mingw-w64-i686-binutils)")
  endif()
  set(messages_compiler ${WINDMC_EXECUTABLE})
endif()

# -U: the texts in the table are Unicode; -h and -r: the header (unused) and the table beside
# the type library.
file(MAKE_DIRECTORY ${MESSAGES_DIR})
add_custom_command(OUTPUT ${MESSAGES_BIN}
  COMMAND ${messages_compiler} -U -h ${MESSAGES_DIR} -r ${MESSAGES_DIR} ${MESSAGES_MC}
  WORKING_DIRECTORY ${MESSAGES_DIR}
  DEPENDS ${MESSAGES_MC} VERBATIM)
add_custom_target(messages DEPENDS ${MESSAGES_BIN})
