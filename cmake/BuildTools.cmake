# Finds the tools that compile the resources' sources (the type library, the message table):
# the one place that knows where each toolchain keeps them.

# host_sdk_tool(<var> <tool>): a Windows SDK tool (midl, mc) for the Visual Studio build.
# MSBuild runs custom commands with the SDK's tools, and the compiler midl preprocesses with, on
# the path, so no developer prompt is needed; any other generator needs the tool on the path.
function(host_sdk_tool var tool)
  if(CMAKE_GENERATOR MATCHES "^Visual Studio")
    set(${var} ${tool} PARENT_SCOPE)
    return()
  endif()
  string(TOUPPER ${tool} name)
  find_program(${name}_EXECUTABLE ${tool})
  if(NOT ${name}_EXECUTABLE)
    message(FATAL_ERROR "${tool} not found: configure from a Visual Studio developer prompt for x86, "
                        "or use the Visual Studio generator (cmake --preset windows-x86)")
  endif()
  set(${var} ${${name}_EXECUTABLE} PARENT_SCOPE)
endfunction()

# host_mingw_tool(<var> <tool> <what it is> <where to get it>): a mingw-w64 tool (widl, windmc),
# under the target's triplet name or plain, as MSYS2 names it.
function(host_mingw_tool var tool what where)
  string(TOUPPER ${tool} name)
  find_program(${name}_EXECUTABLE NAMES i686-w64-mingw32-${tool} ${tool})
  if(NOT ${name}_EXECUTABLE)
    message(FATAL_ERROR "No ${what} found (i686-w64-mingw32-${tool} or ${tool}): install ${where}")
  endif()
  set(${var} ${${name}_EXECUTABLE} PARENT_SCOPE)
endfunction()
