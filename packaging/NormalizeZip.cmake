# Run by cpack once it has made the ZIP, before it copies it out and writes its checksum: the
# entries get the commit's time, the order of their names and fixed permissions
# (normalize.py), so that every clean build of one commit gives the same ZIP.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${CPACK_HOST_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/normalize.py zip ${package}
    ${CPACK_HOST_SOURCE_DATE_EPOCH} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "normalize.py failed (${rc}) on ${package}")
  endif()
endforeach()
