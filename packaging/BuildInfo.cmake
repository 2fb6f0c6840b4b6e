# Writes the release's build record, FOLDER/BUILDINFO: the commit, the time stamped into the
# files, the exact version of each Debian package the release build runs (the list is
# tools/install-deps.sh's, which installs them), and each tool's own version line. A point
# release of any of them can change the files' bytes: a rebuilder installs these versions.
# Nothing of the machine or the build folder is in it, so two builds of one commit with the same
# tools write the same record.
# Usage: cmake -DFOLDER=<release folder> -DSOURCE_DIR=<source tree> -DGIT=<git>
#              -DEPOCH=<seconds> -DTOOLS=<name=command with its version switch, ...> -P BuildInfo.cmake
# (in TOOLS each command's words are separated by '|')
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT commit)
  set(commit "none (a source tree without history)")
else()
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
    OUTPUT_VARIABLE changes RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR changes)
    string(APPEND commit " with changes that are not committed")
  endif()
endif()
set(ENV{LC_ALL} C)
set(ENV{SOURCE_DATE_EPOCH} ${EPOCH})
string(TIMESTAMP epoch_text "%Y-%m-%d %H:%M:%S UTC" UTC)

# The package manager's own record of each package, as `apt-get install <name>=<version>`
# takes it back.
execute_process(COMMAND ${SOURCE_DIR}/tools/install-deps.sh --release-packages
  OUTPUT_VARIABLE names RESULT_VARIABLE rc)
separate_arguments(names UNIX_COMMAND "${names}")
if(NOT rc EQUAL 0 OR NOT names)
  message(FATAL_ERROR "tools/install-deps.sh --release-packages named no packages (${rc})")
endif()
set(format "package \${binary:Package}=\${Version}\\n")
execute_process(COMMAND dpkg-query -W -f=${format} ${names}
  OUTPUT_VARIABLE packages ERROR_VARIABLE missing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-query knows not every package the release build runs (${rc}): ${missing} "
                      "Install them (tools/install-deps.sh)")
endif()

set(tools "")
foreach(tool IN LISTS TOOLS)
  string(REGEX MATCH "^([^=]+)=(.*)$" _ "${tool}")
  set(name ${CMAKE_MATCH_1})
  string(REPLACE "|" ";" command "${CMAKE_MATCH_2}")
  execute_process(COMMAND ${command} OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE rc)
  string(REGEX MATCH "[^\n]*[0-9][^\n]*" line "${output}")
  if(NOT rc EQUAL 0 OR NOT line)
    message(FATAL_ERROR "No version line from ${name} (${rc}): ${output}")
  endif()
  string(APPEND tools "tool ${name}: ${line}\n")
endforeach()

file(WRITE ${FOLDER}/BUILDINFO "commit ${commit}
source-date-epoch ${EPOCH} (${epoch_text})
${packages}${tools}")
