# Builds the MSI with wixl, then writes into its tables what wixl cannot:
# - the rollback actions' types: wixl drops the rollback bit (0x100) and the in-script bit
#   (0x400) of Execute="rollback", which would make them immediate actions that run at once;
# - the install's rollback runs a copy of the exe from the Binary table, not the installed
#   file: Wine's msiexec deletes the installed files before it runs rollback actions;
# - the upgrade row's inclusive maximum (wixl drops IncludeMaximum), so that a build of the
#   same first three version fields replaces the installed one too;
# - the exe's File row: its version and language, read from the built exe (wixl reads no PE
#   version), and no hash row, which is for unversioned files only;
# - short names beside the long ones (wixl ignores ShortName=);
# - the public properties that an elevated install hands from the client to the service;
# and makes the package the same from every clean build of one commit (ReproducibleMsi.cmake):
# the files' times, the product and package codes and the summary times.
# Usage: cmake -DWIXL=... -DMSIBUILD=... -DWXS=... -DFILES=<folder of the files>
#              -DVERSION=... -DMSI=<output> -DSOURCE_DATE_EPOCH=<seconds>
#              -DPYTHON=<python 3> -P BuildMsi.cmake

# The custom action type bits: a DLL (1) or an exe (2) from the Binary table, an exe (18) from
# the File table, in the script (0x400), as rollback (0x100), without impersonation (0x800).
set(dll_from_binary 1)
set(exe_from_binary 2)
set(exe_from_file 18)
math(EXPR rollback "0x400 | 0x100 | 0x800")
math(EXPR undo_dll_type "${dll_from_binary} | ${rollback}")
math(EXPR undo_register_type "${exe_from_binary} | ${rollback}")
math(EXPR undo_unregister_type "${exe_from_file} | ${rollback}")
# Upgrade rows: the minimum and the maximum version both included.
math(EXPR min_and_max_inclusive "0x100 | 0x200")

set(exe ${FILES}/TovrinGenerateSBInvSVC.EXE)
# The upgrade code of the WiX source, for the upgrade row written here.
file(STRINGS ${WXS} upgrade_line REGEX "UpgradeCode=")
string(REGEX MATCH "{[0-9A-F-]+}" UPGRADE_CODE "${upgrade_line}")

# A 32-bit little-endian value at a byte offset of the file's hex text, as a number.
function(read_le hex byte_offset bytes out)
  math(EXPR at "${byte_offset} * 2")
  set(value "")
  foreach(i RANGE 1 ${bytes})
    string(SUBSTRING "${hex}" ${at} 2 byte)
    string(PREPEND value ${byte})
    math(EXPR at "${at} + 2")
  endforeach()
  math(EXPR value "0x${value}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# The byte offset of a byte sequence (hex) in the file's hex text, or -1.
function(find_bytes hex pattern out)
  set(offset 0)
  string(LENGTH "${hex}" length)
  while(offset LESS length)
    string(SUBSTRING "${hex}" ${offset} -1 rest)
    string(FIND "${rest}" "${pattern}" found)
    if(found EQUAL -1)
      set(${out} -1 PARENT_SCOPE)
      return()
    endif()
    math(EXPR offset "${offset} + ${found}")
    math(EXPR odd "${offset} % 2")
    if(odd EQUAL 0)
      math(EXPR byte_offset "${offset} / 2")
      set(${out} ${byte_offset} PARENT_SCOPE)
      return()
    endif()
    math(EXPR offset "${offset} + 1")
  endwhile()
  set(${out} -1 PARENT_SCOPE)
endfunction()

# The fixed file version (VS_FIXEDFILEINFO, after its signature 0xFEEF04BD) and the language
# of the version block's translation list (the value of its UTF-16 key "Translation").
file(READ ${exe} exe_hex HEX)
find_bytes("${exe_hex}" "bd04effe" fixed)
if(fixed EQUAL -1)
  message(FATAL_ERROR "${exe} has no version block")
endif()
math(EXPR ms_at "${fixed} + 8")
math(EXPR ls_at "${fixed} + 12")
read_le("${exe_hex}" ${ms_at} 4 version_ms)
read_le("${exe_hex}" ${ls_at} 4 version_ls)
math(EXPR v1 "${version_ms} >> 16")
math(EXPR v2 "${version_ms} & 0xFFFF")
math(EXPR v3 "${version_ls} >> 16")
math(EXPR v4 "${version_ls} & 0xFFFF")
set(file_version ${v1}.${v2}.${v3}.${v4})
find_bytes("${exe_hex}" "5400720061006e0073006c006100740069006f006e000000" translation)
if(translation EQUAL -1)
  message(FATAL_ERROR "${exe} has no translation list in its version block")
endif()
# The value follows the key's 24 bytes, aligned to 4 bytes.
math(EXPR value_at "(${translation} + 24 + 3) / 4 * 4")
read_le("${exe_hex}" ${value_at} 2 file_language)

# The 8.3 name a long name gets: its first six letters or digits, "~1" and the first three of
# its extension, in capitals; empty when the name is a valid short name already.
function(short_name long out)
  string(REGEX MATCH "^([^.]*)(\\.([^.]*))?$" parts "${long}")
  set(stem "${CMAKE_MATCH_1}")
  set(ext "${CMAKE_MATCH_3}")
  string(LENGTH "${stem}" stem_length)
  string(LENGTH "${ext}" ext_length)
  if(parts AND stem_length LESS_EQUAL 8 AND ext_length LESS_EQUAL 3 AND NOT long MATCHES "[ +,;=\\[\\]]")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "[^A-Za-z0-9]" "" stem "${stem}")
  string(REGEX REPLACE "[^A-Za-z0-9]" "" ext "${ext}")
  string(SUBSTRING "${stem}" 0 6 stem)
  string(SUBSTRING "${ext}" 0 3 ext)
  string(TOUPPER "${stem}~1" short)
  if(ext)
    string(TOUPPER "${short}.${ext}" short)
  endif()
  set(${out} "${short}" PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/ReproducibleMsi.cmake)
host_msi_file_times(${FILES} ${SOURCE_DATE_EPOCH})
host_msi_codes(${UPGRADE_CODE} ${VERSION} ${SOURCE_DATE_EPOCH} ${FILES}
  "${WXS};${CMAKE_CURRENT_LIST_FILE};${CMAKE_CURRENT_LIST_DIR}/ReproducibleMsi.cmake;${CMAKE_CURRENT_LIST_DIR}/normalize.py"
  product_code package_code)
set(ENV{TZ} UTC)

file(REMOVE ${MSI})
execute_process(COMMAND ${WIXL} -a x86 -D ProductVersion=${VERSION} -D ProductCode=${product_code} -o ${MSI} ${WXS}
  WORKING_DIRECTORY ${FILES} RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0)
  file(REMOVE ${MSI})
  message(FATAL_ERROR "wixl failed (${rc})")
endif()

set(queries
  "UPDATE `CustomAction` SET `Type` = ${undo_register_type}, `Source` = 'ServiceExeCopy' WHERE `Action` = 'UndoRegisterService'"
  "UPDATE `CustomAction` SET `Type` = ${undo_unregister_type} WHERE `Action` = 'UndoUnregisterService'"
  "UPDATE `CustomAction` SET `Type` = ${dll_from_binary} WHERE `Action` = 'CheckServiceSettings'"
  "UPDATE `CustomAction` SET `Type` = ${dll_from_binary} WHERE `Action` = 'PlanServiceRegistration'"
  # Attributes is part of the row's key: the row is written anew.
  "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'OLDERVERSIONFOUND'"
  "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMin`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES ('${UPGRADE_CODE}', '0.0.0', '${VERSION}', ${min_and_max_inclusive}, 'OLDERVERSIONFOUND')"
  "UPDATE `File` SET `Version` = '${file_version}', `Language` = '${file_language}' WHERE `File` = 'ServiceExe'"
  "DELETE FROM `MsiFileHash` WHERE `File_` = 'ServiceExe'"
  "UPDATE `Property` SET `Value` = 'OLDERVERSIONFOUND<semicolon>NEWERVERSIONFOUND<semicolon>INSTALLDIR<semicolon>STOPTIMEOUT<semicolon>INTERVAL<semicolon>STARTTYPE<semicolon>START' WHERE `Property` = 'SecureCustomProperties'")
foreach(action UndoStopServiceAndWait UndoRemoveServiceSettings UndoApplyServiceSettings)
  list(APPEND queries "UPDATE `CustomAction` SET `Type` = ${undo_dll_type} WHERE `Action` = '${action}'")
endforeach()
# Every long name of the File and Directory tables (as the WiX source names them).
foreach(row "File;File;FileName;ServiceExe;TovrinGenerateSBInvSVC.EXE"
            "File;File;FileName;Readme;README.md"
            "File;File;FileName;Guide;ADMINISTRATION.md"
            "Directory;Directory;DefaultDir;ManufacturerFolder;Orvanta"
            "Directory;Directory;DefaultDir;INSTALLDIR;TovrinGenerateSBInvSVC"
            "Directory;Directory;DefaultDir;DocsFolder;docs")
  list(GET row 0 table)
  list(GET row 1 key)
  list(GET row 2 column)
  list(GET row 3 id)
  list(GET row 4 long)
  short_name("${long}" short)
  if(short)
    list(APPEND queries "UPDATE `${table}` SET `${column}` = '${short}|${long}' WHERE `${key}` = '${id}'")
  endif()
endforeach()

# A query's own semicolons are written <semicolon>, since a CMake list splits at them.
foreach(query IN LISTS queries)
  string(REPLACE "<semicolon>" "\;" query "${query}")
  execute_process(COMMAND ${MSIBUILD} ${MSI} -q ${query} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE ${MSI})
    message(FATAL_ERROR "msibuild failed (${rc}) on: ${query}")
  endif()
endforeach()

host_msi_set_package_code(${MSI} ${MSIBUILD} ${package_code})
execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/normalize.py msi ${MSI} ${SOURCE_DATE_EPOCH} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${MSI})
  message(FATAL_ERROR "normalize.py failed (${rc}) on ${MSI}")
endif()
