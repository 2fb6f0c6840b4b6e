# Authenticode signatures (SHA-256) with osslsigncode, when a code-signing certificate is given:
# the exe and the custom-action DLL right after each link, so that every copy made of them (the
# ZIP, the MSI's cabinet and Binary table) is the signed one, and each MSI once it is built.
# Without a certificate the build is unsigned. Tried on the Linux cross builds.
include(${CMAKE_CURRENT_LIST_DIR}/Symbols.cmake)
# HOST_SIGNING_MODE is off, sign (with the certificate) or attach (the signatures of a release).
set(CODE_SIGNING_PFX "" CACHE FILEPATH
  "Code-signing certificate with its key (PKCS#12); empty for an unsigned build")
set(CODE_SIGNING_CERT "" CACHE FILEPATH "Instead of the PKCS#12 file: the certificate (PEM), with CODE_SIGNING_KEY")
set(CODE_SIGNING_KEY "" CACHE FILEPATH "Instead of the PKCS#12 file: the private key (PEM), with CODE_SIGNING_CERT")
set(CODE_SIGNING_PASSWORD_FILE "" CACHE FILEPATH
  "The file that holds the key's password (the password itself is never given to the build)")
set(CODE_SIGNING_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamping address")
# A signature without a time stamp stops validating when the certificate expires: a build that
# signs without one says so with this switch (a test certificate), never by leaving the address out.
option(CODE_SIGNING_NO_TIMESTAMP "Sign without a time stamp, knowing that the signatures end with the certificate" OFF)
# A receiver's rebuild of a signed release: each file gets the signature of the same file in the
# release, instead of a new one, so that the rebuilt release files can be compared with the
# published ones byte for byte.
set(CODE_SIGNATURES_FROM "" CACHE PATH "Folder of a signed release (its ZIP and MSI) whose signatures a rebuild takes")
set(CODE_SIGNATURES_CA "" CACHE FILEPATH
  "The certificates (PEM) of the authority that issued the release's signing certificate; empty for the system's")

# host_signing_commands(<file> <out var>): the custom-command steps that sign FILE in place, or
# none in an unsigned build.
function(host_signing_commands file out)
  set(steps)
  if(HOST_SIGNING_MODE)
    set(steps COMMAND ${CMAKE_COMMAND} -DFILE=${file} -DCONFIG=${HOST_SIGNING_CONFIG} -P ${HOST_SIGN_SCRIPT})
  endif()
  set(${out} ${steps} PARENT_SCOPE)
endfunction()

# host_sign_target(<target>): what every shipped file gets after each link, in this order: its
# debug information moved into <file>.debug beside it (Symbols.cmake), then the signature over
# the stripped file. Links anew when the certificate changes. The release folder takes the
# symbols of every target named here (the global property HOST_SHIPPED_TARGETS).
function(host_sign_target target)
  host_symbols_commands(${target} steps)
  host_signing_commands($<TARGET_FILE:${target}> sign)
  list(APPEND steps ${sign})
  if(steps)
    add_custom_command(TARGET ${target} POST_BUILD ${steps} VERBATIM)
  endif()
  if(HOST_SIGNING_MODE)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${HOST_SIGNING_CONFIG})
  endif()
  set_property(GLOBAL APPEND PROPERTY HOST_SHIPPED_TARGETS ${target})
endfunction()

set(HOST_SIGNING_MODE "")
if(NOT CODE_SIGNING_PFX AND NOT CODE_SIGNING_CERT AND NOT CODE_SIGNING_KEY AND NOT CODE_SIGNATURES_FROM)
  message(STATUS "Code signing: off, the build is unsigned "
                 "(-DCODE_SIGNING_PFX=<file.pfx> -DCODE_SIGNING_PASSWORD_FILE=<file> signs it)")
  return()
endif()

function(host_signing_input var what)
  if(NOT ${var})
    message(FATAL_ERROR "Code signing needs ${what}: set ${var}")
  elseif(NOT EXISTS "${${var}}" OR IS_DIRECTORY "${${var}}")
    message(FATAL_ERROR "Code signing: ${var} names no file: ${${var}}")
  endif()
endfunction()

find_program(OSSLSIGNCODE_EXECUTABLE osslsigncode)
if(NOT OSSLSIGNCODE_EXECUTABLE)
  message(FATAL_ERROR "Code signing needs osslsigncode, which was not found: install it "
                      "(Debian package osslsigncode, tools/install-deps.sh), or configure without "
                      "CODE_SIGNING_PFX for an unsigned build")
endif()
set(HOST_SIGNING_CONFIG ${CMAKE_BINARY_DIR}/signing/SigningConfig.cmake)
set(HOST_SIGN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/SignFile.cmake)

if(CODE_SIGNATURES_FROM)
  if(CODE_SIGNING_PFX OR CODE_SIGNING_CERT OR CODE_SIGNING_KEY)
    message(FATAL_ERROR "Code signing: give a certificate or CODE_SIGNATURES_FROM, not both")
  endif()
  include(${CMAKE_CURRENT_LIST_DIR}/ReleaseSignatures.cmake)
  host_release_signatures(${CODE_SIGNATURES_FROM} ${CMAKE_BINARY_DIR}/signing/signatures)
  set(HOST_SIGNING_MODE attach)
  set(arguments)
  if(CODE_SIGNATURES_CA)
    host_signing_input(CODE_SIGNATURES_CA "the authority's certificates")
    set(arguments -CAfile ${CODE_SIGNATURES_CA})
  endif()
  set(described "the signatures of the release in ${CODE_SIGNATURES_FROM}")
else()
  if(CODE_SIGNING_PFX)
    if(CODE_SIGNING_CERT OR CODE_SIGNING_KEY)
      message(FATAL_ERROR "Code signing: give CODE_SIGNING_PFX or CODE_SIGNING_CERT with CODE_SIGNING_KEY, not both")
    endif()
    host_signing_input(CODE_SIGNING_PFX "the certificate with its key (PKCS#12)")
    host_signing_input(CODE_SIGNING_PASSWORD_FILE "the file that holds the PKCS#12 file's password")
    set(arguments -pkcs12 ${CODE_SIGNING_PFX})
    set(described "SHA-256 Authenticode with ${CODE_SIGNING_PFX}")
  else()
    host_signing_input(CODE_SIGNING_CERT "the certificate (PEM) beside its key")
    host_signing_input(CODE_SIGNING_KEY "the private key (PEM) beside its certificate")
    set(arguments -certs ${CODE_SIGNING_CERT} -key ${CODE_SIGNING_KEY})
    set(described "SHA-256 Authenticode with ${CODE_SIGNING_CERT}")
    if(CODE_SIGNING_PASSWORD_FILE)
      host_signing_input(CODE_SIGNING_PASSWORD_FILE "the file that holds the key's password")
    endif()
  endif()
  # osslsigncode reads the password from its file itself: it is on no command line.
  if(CODE_SIGNING_PASSWORD_FILE)
    list(APPEND arguments -readpass ${CODE_SIGNING_PASSWORD_FILE})
  endif()
  if(CODE_SIGNING_TIMESTAMP_URL)
    list(APPEND arguments -ts ${CODE_SIGNING_TIMESTAMP_URL})
    string(APPEND described ", time-stamped by ${CODE_SIGNING_TIMESTAMP_URL}")
  elseif(CODE_SIGNING_NO_TIMESTAMP)
    string(APPEND described ", not time-stamped (CODE_SIGNING_NO_TIMESTAMP): the signatures end with the certificate")
  else()
    message(FATAL_ERROR "Code signing: no time-stamping address. A signature without a time stamp stops "
                        "validating when the certificate expires, and publisher rules that allow the files "
                        "then stop matching them. Set CODE_SIGNING_TIMESTAMP_URL to an RFC 3161 time-stamping "
                        "service, or -DCODE_SIGNING_NO_TIMESTAMP=ON where signatures without one are meant")
  endif()
  list(APPEND arguments -n ${PROJECT_NAME} -h sha256)
  set(HOST_SIGNING_MODE sign)
endif()

# Paths only; rewritten only when they change, so that a new certificate signs everything anew.
file(CONFIGURE OUTPUT ${HOST_SIGNING_CONFIG} CONTENT "set(OSSLSIGNCODE [==[${OSSLSIGNCODE_EXECUTABLE}]==])
set(SIGNING_MODE ${HOST_SIGNING_MODE})
set(SIGNING_ARGS [==[${arguments}]==])
set(SIGNATURES [==[${CMAKE_BINARY_DIR}/signing/signatures]==])
")
message(STATUS "Code signing: on, ${described}")
