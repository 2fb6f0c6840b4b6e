# Builds the MSI with wixl, then writes the two things into its tables that wixl cannot:
# - a rollback action's type: wixl drops the rollback bit (0x100) and the in-script bit (0x400)
#   of Execute="rollback", which would make it an immediate action that runs at once;
# - the install's rollback runs a copy of the exe from the Binary table, not the installed
#   file: Wine's msiexec deletes the installed files before it runs rollback actions.
# Usage: cmake -DWIXL=... -DMSIBUILD=... -DWXS=... -DFILES=<folder of the files>
#              -DVERSION=... -DMSI=<output> -P BuildMsi.cmake

# The custom action type bits: an exe (2) from the Binary table or one (18) from the File
# table, in the script (0x400), as rollback (0x100), without impersonation (0x800).
set(exe_from_binary 2)
set(exe_from_file 18)
math(EXPR rollback "0x400 | 0x100 | 0x800")
math(EXPR undo_register_type "${exe_from_binary} | ${rollback}")
math(EXPR undo_unregister_type "${exe_from_file} | ${rollback}")

file(REMOVE ${MSI})
execute_process(COMMAND ${WIXL} -a x86 -D ProductVersion=${VERSION} -o ${MSI} ${WXS}
  WORKING_DIRECTORY ${FILES} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${MSI})
  message(FATAL_ERROR "wixl failed (${rc})")
endif()

set(queries
  "UPDATE `CustomAction` SET `Type` = ${undo_register_type}, `Source` = 'ServiceExeCopy' WHERE `Action` = 'UndoRegisterService'"
  "UPDATE `CustomAction` SET `Type` = ${undo_unregister_type} WHERE `Action` = 'UndoUnregisterService'")
foreach(query IN LISTS queries)
  execute_process(COMMAND ${MSIBUILD} ${MSI} -q ${query} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE ${MSI})
    message(FATAL_ERROR "msibuild failed (${rc}) on: ${query}")
  endif()
endforeach()
