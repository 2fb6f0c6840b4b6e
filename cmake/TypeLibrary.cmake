# The type library, compiled from its declaration and embedded as TYPELIB 1. The one place
# that picks the interface-definition compiler: widl with mingw-w64, midl with Visual Studio.
set(TYPELIB_IDL ${CMAKE_SOURCE_DIR}/resources/TovrinGenerateSBInvSVC.idl)
set(TYPELIB_DIR ${CMAKE_BINARY_DIR}/resources)
set(TYPELIB_FILE ${TYPELIB_DIR}/TovrinGenerateSBInvSVC.tlb)

if(MSVC)
  # MSBuild runs custom commands with the Windows SDK's tools (midl) and the compiler (which
  # midl preprocesses with) on the path, so no developer prompt is needed; for other
  # generators midl must be on the path.
  if(CMAKE_GENERATOR MATCHES "^Visual Studio")
    set(MIDL_EXECUTABLE midl)
  else()
    find_program(MIDL_EXECUTABLE midl)
    if(NOT MIDL_EXECUTABLE)
      message(FATAL_ERROR "midl not found: configure from a Visual Studio developer prompt for x86, "
                          "or use the Visual Studio generator (cmake --preset windows-x86)")
    endif()
  endif()
  set(typelib_command ${MIDL_EXECUTABLE} /nologo /win32 /tlb ${TYPELIB_FILE} ${TYPELIB_IDL})
else()
  find_program(WIDL_EXECUTABLE NAMES i686-w64-mingw32-widl widl)
  if(NOT WIDL_EXECUTABLE)
    message(FATAL_ERROR "No interface-definition compiler found (i686-w64-mingw32-widl or widl): "
                        "install mingw-w64-tools (tools/install-deps.sh; on MSYS2: mingw-w64-i686-tools-git)")
  endif()
  set(typelib_command ${WIDL_EXECUTABLE} --win32 -t -o ${TYPELIB_FILE} ${TYPELIB_IDL})
endif()

file(MAKE_DIRECTORY ${TYPELIB_DIR})
add_custom_command(OUTPUT ${TYPELIB_FILE}
  COMMAND ${typelib_command}
  WORKING_DIRECTORY ${TYPELIB_DIR}
  DEPENDS ${TYPELIB_IDL} VERBATIM)
add_custom_target(typelib DEPENDS ${TYPELIB_FILE})
