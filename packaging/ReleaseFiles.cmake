# The release files in one folder, build/<preset>/dist: the ZIP, the MSI, and SHA256SUMS over
# both in the form `sha256sum -c` reads. `cmake --build --preset release --target dist`; cpack
# builds and installs what the ZIP needs itself.
set(HOST_DIST_DIR ${CMAKE_BINARY_DIR}/dist)
set(HOST_DIST_DIR ${HOST_DIST_DIR} PARENT_SCOPE)
set(cpack_dir ${CMAKE_BINARY_DIR}/dist-cpack)
add_custom_target(dist
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${HOST_DIST_DIR} ${cpack_dir}
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake -B ${cpack_dir}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${HOST_DIST_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${cpack_dir}/${HOST_PACKAGE_NAME}.zip ${HOST_MSI_FILE} ${HOST_DIST_DIR}
  COMMAND ${CMAKE_COMMAND} -DFOLDER=${HOST_DIST_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/Checksums.cmake
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${cpack_dir}
  VERBATIM)
add_dependencies(dist msi)
