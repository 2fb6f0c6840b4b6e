# The release files in one folder, build/<preset>/dist: the ZIP, the MSI, the symbols of every
# shipped file (<file>.debug, see cmake/Symbols.cmake), the build record BUILDINFO
# (BuildInfo.cmake) and SHA256SUMS over all of them in the form `sha256sum -c` reads.
# `cmake --build --preset release --target dist`; cpack builds and installs what the ZIP needs
# itself.
set(HOST_DIST_DIR ${CMAKE_BINARY_DIR}/dist)
set(HOST_DIST_DIR ${HOST_DIST_DIR} PARENT_SCOPE)

# host_version_command(<var> <tool> <switch>): VAR gets "name=tool|switch", a tool whose version
# line goes into BUILDINFO.
function(host_version_command var tool switch)
  get_filename_component(name ${tool} NAME)
  set(${var} ${${var}} "${name}=${tool}|${switch}" PARENT_SCOPE)
endfunction()

# Made once configuring is over, so that it knows every shipped target, wherever it is defined.
function(host_add_dist)
  get_property(shipped GLOBAL PROPERTY HOST_SHIPPED_TARGETS)
  set(symbols)
  foreach(target IN LISTS shipped)
    list(APPEND symbols $<TARGET_FILE:${target}>.debug)
  endforeach()
  set(tools)
  foreach(tool CMAKE_CXX_COMPILER CMAKE_C_COMPILER CMAKE_RC_COMPILER CMAKE_LINKER CMAKE_OBJCOPY
               WINDMC_EXECUTABLE WIXL_EXECUTABLE CMAKE_COMMAND STRIP_NONDETERMINISM_EXECUTABLE HOST_PYTHON)
    if(${tool})
      host_version_command(tools ${${tool}} --version)
    endif()
  endforeach()
  host_version_command(tools ${WIDL_EXECUTABLE} -V)
  if(HOST_SIGNING_MODE)
    host_version_command(tools ${OSSLSIGNCODE_EXECUTABLE} --version)
  endif()
  set(cpack_dir ${CMAKE_BINARY_DIR}/dist-cpack)
  set(scripts ${CMAKE_SOURCE_DIR}/packaging)
  add_custom_target(dist
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${HOST_DIST_DIR} ${cpack_dir}
    COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake -B ${cpack_dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${HOST_DIST_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${cpack_dir}/${HOST_PACKAGE_NAME}.zip ${HOST_MSI_FILE} ${symbols}
      ${HOST_DIST_DIR}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${HOST_DIST_DIR} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DGIT=${GIT_EXECUTABLE}
      -DEPOCH=${HOST_SOURCE_DATE_EPOCH} "-DTOOLS=${tools}" -P ${scripts}/BuildInfo.cmake
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${HOST_DIST_DIR} -P ${scripts}/Checksums.cmake
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${cpack_dir}
    VERBATIM)
  add_dependencies(dist msi ${shipped})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL host_add_dist)
