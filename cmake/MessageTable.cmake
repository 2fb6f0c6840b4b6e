# The event source's message table, compiled from its message file and embedded as
# MESSAGETABLE 1. The one place that picks the message compiler: windmc with mingw-w64, mc
# (the Windows SDK's) with Visual Studio. Both take the same switches and write the table as
# MSG00409.bin, the file name the message file gives English (United States).
set(MESSAGES_MC ${CMAKE_SOURCE_DIR}/resources/EventMessages.mc)
set(MESSAGES_DIR ${CMAKE_BINARY_DIR}/resources)
set(MESSAGES_BIN ${MESSAGES_DIR}/MSG00409.bin)

include(${CMAKE_CURRENT_LIST_DIR}/BuildTools.cmake)
if(MSVC)
  host_sdk_tool(messages_compiler mc)
else()
  host_mingw_tool(messages_compiler windmc "message compiler"
    "binutils-mingw-w64-i686 (tools/install-deps.sh; on MSYS2: mingw-w64-i686-binutils)")
endif()

# -U: the texts in the table are Unicode; -h and -r: the header (unused) and the table beside
# the type library.
file(MAKE_DIRECTORY ${MESSAGES_DIR})
add_custom_command(OUTPUT ${MESSAGES_BIN}
  COMMAND ${messages_compiler} -U -h ${MESSAGES_DIR} -r ${MESSAGES_DIR} ${MESSAGES_MC}
  WORKING_DIRECTORY ${MESSAGES_DIR}
  DEPENDS ${MESSAGES_MC} VERBATIM)
add_custom_target(messages DEPENDS ${MESSAGES_BIN})
