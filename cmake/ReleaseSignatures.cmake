# host_release_signatures(<release folder> <output folder>): the signatures that a signed
# release's exe and job check (in its ZIP), custom-action DLL (in its MSI's Binary table) and MSI carry, each
# as <output folder>/<file name>.sig, for a rebuild to attach to its own files.
function(host_release_signatures release out)
  set(zip ${release}/${HOST_PACKAGE_NAME}.zip)
  set(msi ${release}/${HOST_PACKAGE_NAME}.msi)
  foreach(file ${zip} ${msi})
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "Code signing: CODE_SIGNATURES_FROM has no ${file}")
    endif()
  endforeach()
  find_program(MSIINFO_EXECUTABLE msiinfo)
  if(NOT MSIINFO_EXECUTABLE)
    message(FATAL_ERROR "Taking a release's signatures needs msiinfo: install msitools (tools/install-deps.sh)")
  endif()
  set(unpacked ${out}/unpacked)
  file(REMOVE_RECURSE ${out})
  file(MAKE_DIRECTORY ${unpacked})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} ${HOST_PACKAGE_NAME}/TovrinGenerateSBInvSVC.EXE
    ${HOST_PACKAGE_NAME}/TovrinJobCheck.exe WORKING_DIRECTORY ${unpacked} RESULT_VARIABLE rc_zip)
  execute_process(COMMAND ${MSIINFO_EXECUTABLE} extract ${msi} Binary.ServiceActions
    OUTPUT_FILE ${unpacked}/ServiceActions.dll RESULT_VARIABLE rc_msi)
  if(NOT rc_zip EQUAL 0 OR NOT rc_msi EQUAL 0)
    message(FATAL_ERROR "Code signing: the exe or the DLL could not be taken out of ${zip} and ${msi}")
  endif()
  foreach(file ${unpacked}/${HOST_PACKAGE_NAME}/TovrinGenerateSBInvSVC.EXE ${unpacked}/${HOST_PACKAGE_NAME}/TovrinJobCheck.exe
               ${unpacked}/ServiceActions.dll ${msi})
    get_filename_component(name ${file} NAME)
    execute_process(COMMAND ${OSSLSIGNCODE_EXECUTABLE} extract-signature -in ${file} -out ${out}/${name}.sig
      RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "Code signing: ${name} of ${release} carries no signature:\n${output}")
    endif()
  endforeach()
  file(REMOVE_RECURSE ${unpacked})
endfunction()
