# Run by cpack once it has made the ZIP, before it copies it out and writes its checksum:
# Debian's strip-nondeterminism gives the entries the commit's time (the DOS time and the extra
# time fields), the order of their names, the permissions 0644 or 0755 and no owner, and keeps
# their compressed bytes as cpack wrote them, so that every clean build of one commit gives the
# same ZIP. It writes the DOS time in local time: it runs in UTC.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${CPACK_HOST_STRIP_NONDETERMINISM} --type zip
    --timestamp ${CPACK_HOST_SOURCE_DATE_EPOCH} ${package} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "strip-nondeterminism failed (${rc}) on ${package}")
  endif()
endforeach()
