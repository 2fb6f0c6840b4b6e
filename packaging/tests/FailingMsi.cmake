# A package of the test bed that fails late: a copy of INPUT with one more deferred action, as
# LocalSystem, after everything else, just before InstallFinalize, that runs "cmd.exe /c exit 1"
# (type 34: an exe by its command line, in the script, no impersonation). What the installation
# did before it is rolled back. The copy gets a package code of its own, drawn from the input's:
# Windows runs a package whose code it has cached from its cache, not from the file given, so a
# copy with the release package's code would run the release package instead.
# Usage: cmake -DMSIBUILD=... -DINPUT=<package> -DOUTPUT=<failing package> -P FailingMsi.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../ReproducibleMsi.cmake)
get_filename_component(tools ${MSIBUILD} DIRECTORY)
find_program(msiinfo NAMES msiinfo HINTS ${tools} REQUIRED)
execute_process(COMMAND ${msiinfo} suminfo ${INPUT} OUTPUT_VARIABLE summary RESULT_VARIABLE rc)
string(REGEX MATCH "Revision number \\(UUID\\): {([0-9A-F-]+)}" line "${summary}")
if(NOT rc EQUAL 0 OR NOT line)
  message(FATAL_ERROR "msiinfo suminfo ${INPUT} (${rc}) shows no package code")
endif()
string(UUID package_code NAMESPACE ${CMAKE_MATCH_1} NAME "fails late" TYPE SHA1 UPPER)

file(COPY_FILE ${INPUT} ${OUTPUT})
execute_process(COMMAND ${MSIBUILD} ${OUTPUT}
  -q "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('FailLate', 3106, 'TARGETDIR', '[SystemFolder]cmd.exe /c exit 1')"
  -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('FailLate', 'NOT REMOVE~=\"ALL\"', 6595)"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "msibuild failed (${rc}) on ${OUTPUT}")
endif()
host_msi_set_package_code(${OUTPUT} ${MSIBUILD} "{${package_code}}")
