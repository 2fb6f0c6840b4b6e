# The type library, compiled from its declaration and embedded as TYPELIB 1. The one place
# that picks the interface-definition compiler: widl with mingw-w64, midl with Visual Studio.
set(TYPELIB_IDL ${CMAKE_SOURCE_DIR}/resources/TovrinGenerateSBInvSVC.idl)
set(TYPELIB_DIR ${CMAKE_BINARY_DIR}/resources)
set(TYPELIB_FILE ${TYPELIB_DIR}/TovrinGenerateSBInvSVC.tlb)

include(${CMAKE_CURRENT_LIST_DIR}/BuildTools.cmake)
if(MSVC)
  host_sdk_tool(midl midl)
  set(typelib_command ${midl} /nologo /win32 /tlb ${TYPELIB_FILE} ${TYPELIB_IDL})
else()
  host_mingw_tool(widl widl "interface-definition compiler"
    "mingw-w64-tools (tools/install-deps.sh; on MSYS2: mingw-w64-i686-tools-git)")
  # widl stamps its compile time into the library, as a number and in a text of local time:
  # the commit's time instead, in UTC.
  set(typelib_command ${CMAKE_COMMAND} -E env TZ=UTC WIDL_TIME_OVERRIDE=${HOST_SOURCE_DATE_EPOCH}
    ${widl} --win32 -t -o ${TYPELIB_FILE} ${TYPELIB_IDL})
endif()

file(MAKE_DIRECTORY ${TYPELIB_DIR})
add_custom_command(OUTPUT ${TYPELIB_FILE}
  COMMAND ${typelib_command}
  WORKING_DIRECTORY ${TYPELIB_DIR}
  DEPENDS ${TYPELIB_IDL} VERBATIM)
add_custom_target(typelib DEPENDS ${TYPELIB_FILE})
