# Signs FILE in place: osslsigncode writes a signed copy, which then takes the file's place.
# CONFIG (written by Signing.cmake) names the tool and the mode: sign with the certificate (the
# key's password stays in its file, which osslsigncode reads itself), or attach the signature
# that a release's copy of the file carries (SIGNATURES/<file name>.sig), where there is one.
# Usage: cmake -DFILE=<exe, DLL or MSI> -DCONFIG=<SigningConfig.cmake> -P SignFile.cmake
include(${CONFIG})
get_filename_component(name ${FILE} NAME)
set(signed ${FILE}.signing)
file(REMOVE ${signed})
if(SIGNING_MODE STREQUAL "attach")
  if(NOT EXISTS ${SIGNATURES}/${name}.sig)
    message(STATUS "The release has no signature of ${name}: it stays unsigned")
    return()
  endif()
  set(command attach-signature -sigin ${SIGNATURES}/${name}.sig ${SIGNING_ARGS})
else()
  set(command sign ${SIGNING_ARGS})
endif()
execute_process(COMMAND ${OSSLSIGNCODE} ${command} -in ${FILE} -out ${signed}
  RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT rc EQUAL 0)
  file(REMOVE ${signed} ${FILE})
  message(FATAL_ERROR "osslsigncode could not sign ${FILE} (${rc}):\n${output}")
endif()
file(RENAME ${signed} ${FILE})
