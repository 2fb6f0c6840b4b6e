# Builds the MSI with wixl, then writes into its tables what wixl cannot:
# - the rollback actions' types: wixl drops the rollback bit (0x100) and the in-script bit
#   (0x400) of Execute="rollback", which would make them immediate actions that run at once;
# - the immediate actions' types: wixl sets the no-impersonation bit (0x800) on the property
#   setters, which only a deferred action may carry (ICE68);
# - the install's rollback and the removal run -UnregServer from a copy of the exe in the Binary
#   table, not the installed file: Wine's msiexec deletes the installed files before it runs
#   rollback actions, and an administrator may have deleted the exe before a removal;
# - the upgrade row's inclusive maximum (wixl drops IncludeMaximum), so that a build of the
#   same first three version fields replaces the installed one too. ICE61 warns of a maximum
#   that includes the package's own version, since the same build would remove itself; it is
#   meant here: a re-run of this very package is a maintenance run, which finds no related
#   product, and an equal build of another product code is an upgrade;
# - the File row of every versioned file the package carries (the service exe and the job check,
#   listed in versioned_files below): the product version, not the file's own version resource (wixl
#   writes none), and its language, as CMake gives it to the resource script too; and no hash
#   row, which is for unversioned files only. The exe's version resource is the same in every
#   release, and Windows copies a versioned file only where the installed one is older than the
#   File row says: with the resource's own version an upgrade, whose old product's removal runs
#   after the new package has decided what to copy, would find an equal version installed, copy
#   nothing, and then lose the exe with the old product. The product version, which rises with
#   each release and is above every file's own, makes every upgrade and repair copy it;
# - short names beside the long ones (wixl ignores ShortName=);
# - the public properties that an elevated install hands from the client to the service;
# and makes the package the same from every clean build of one commit (ReproducibleMsi.cmake):
# the files' times, the product and package codes and the summary times.
# Usage: cmake -DWIXL=... -DMSIBUILD=... -DWXS=... -DFILES=<folder of the files>
#              -DVERSION=... -DFILE_LANGUAGE=... -DMSI=<output>
#              -DSOURCE_DATE_EPOCH=<seconds> -DPYTHON=<python 3> -P BuildMsi.cmake

# The custom action type bits: a DLL (1) or an exe (2) from the Binary table, a property set
# (51), in the script (0x400), as rollback (0x100), without impersonation (0x800).
set(dll_from_binary 1)
set(exe_from_binary 2)
set(set_property 51)
math(EXPR rollback "0x400 | 0x100 | 0x800")
math(EXPR undo_dll_type "${dll_from_binary} | ${rollback}")
math(EXPR undo_register_type "${exe_from_binary} | ${rollback}")
# In the script, without impersonation, its exit code ignored (0x40).
math(EXPR unregister_type "${exe_from_binary} | 0x40 | 0x400 | 0x800")
# Upgrade rows: the minimum and the maximum version both included.
math(EXPR min_and_max_inclusive "0x100 | 0x200")

# The upgrade code of the WiX source, for the upgrade row written here.
file(STRINGS ${WXS} upgrade_line REGEX "UpgradeCode=")
string(REGEX MATCH "{[0-9A-F-]+}" UPGRADE_CODE "${upgrade_line}")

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
# What wixl says is kept: printed where it fails, so that a fault in the WiX source is named.
execute_process(COMMAND ${WIXL} -a x86 -D ProductVersion=${VERSION} -D ProductCode=${product_code} -o ${MSI} ${WXS}
  WORKING_DIRECTORY ${FILES} RESULT_VARIABLE rc OUTPUT_VARIABLE wixl_output ERROR_VARIABLE wixl_output)
if(NOT rc EQUAL 0)
  file(REMOVE ${MSI})
  message(FATAL_ERROR "wixl failed (${rc}):\n${wixl_output}")
endif()

set(queries
  "UPDATE `CustomAction` SET `Type` = ${undo_register_type}, `Source` = 'ServiceExeCopy' WHERE `Action` = 'UndoRegisterService'"
  "UPDATE `CustomAction` SET `Type` = ${unregister_type}, `Source` = 'ServiceExeCopy' WHERE `Action` = 'UnregisterService'"
  "UPDATE `CustomAction` SET `Type` = ${dll_from_binary} WHERE `Action` = 'CheckServiceSettings'"
  "UPDATE `CustomAction` SET `Type` = ${dll_from_binary} WHERE `Action` = 'WaitForJobRun'"
  "UPDATE `CustomAction` SET `Type` = ${set_property} WHERE `Action` = 'SetInstallLocation'"
  "UPDATE `CustomAction` SET `Type` = ${set_property} WHERE `Action` = 'UseRememberedInstallDir'"
  # Attributes is part of the row's key: the row is written anew.
  "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'OLDERVERSIONFOUND'"
  "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMin`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES ('${UPGRADE_CODE}', '0.0.0', '${VERSION}', ${min_and_max_inclusive}, 'OLDERVERSIONFOUND')"
  "UPDATE `Property` SET `Value` = 'OLDERVERSIONFOUND<semicolon>NEWERVERSIONFOUND<semicolon>INSTALLDIR<semicolon>REMEMBEREDINSTALLDIR<semicolon>STOPTIMEOUT<semicolon>REMEMBEREDSTOPTIMEOUT<semicolon>REMEMBEREDSTARTTYPE<semicolon>INTERVAL<semicolon>STARTTYPE<semicolon>START' WHERE `Property` = 'SecureCustomProperties'")
# The File table's keys of every exe and DLL the package installs (a file with a version resource).
set(versioned_files ServiceExe CheckExe)
foreach(file IN LISTS versioned_files)
  list(APPEND queries
    "UPDATE `File` SET `Version` = '${VERSION}', `Language` = '${FILE_LANGUAGE}' WHERE `File` = '${file}'"
    "DELETE FROM `MsiFileHash` WHERE `File_` = '${file}'")
endforeach()
foreach(action RestoreService UndoStartServiceAtEnd)
  list(APPEND queries "UPDATE `CustomAction` SET `Type` = ${undo_dll_type} WHERE `Action` = '${action}'")
endforeach()
# Every long name of the File and Directory tables (as the WiX source names them), and its short
# name where the rule above would give one already taken in the same folder.
foreach(row "File;File;FileName;ServiceExe;TovrinGenerateSBInvSVC.EXE"
            "File;File;FileName;CheckExe;TovrinJobCheck.exe;TOVRIN~2.EXE"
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
  list(LENGTH row fields)
  if(fields GREATER 5)
    list(GET row 5 short)
  else()
    short_name("${long}" short)
  endif()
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
