# What gives the MSI the same bytes from every clean build of one commit, for BuildMsi.cmake:
# wixl writes the files' times into the cabinet and the time of the run into the summary
# information, and draws the product and package codes at random.

# host_msi_file_times(<folder> <epoch>): the files to install get the time EPOCH, which the
# cabinet keeps for each of them (as a local time: the caller runs wixl in UTC).
function(host_msi_file_times folder epoch)
  file(GLOB_RECURSE files ${folder}/*)
  execute_process(COMMAND touch -d @${epoch} ${files} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "touch failed (${rc}) on the files in ${folder}")
  endif()
endfunction()

# host_msi_codes(<upgrade code> <version> <epoch> <folder> <inputs> <product var> <package var>):
# the product and package codes, name-based UUIDs of everything that makes the package: the
# upgrade code, the version, the time, the contents of the files in FOLDER and of the files
# INPUTS (the WiX source, the build scripts). The same inputs give the same codes; any change
# gives new ones, as a new draw did.
function(host_msi_codes upgrade version epoch folder inputs product_var package_var)
  set(what "${upgrade} ${version} ${epoch}")
  file(GLOB_RECURSE files RELATIVE ${folder} ${folder}/*)
  list(SORT files)
  foreach(file IN LISTS files)
    file(SHA256 ${folder}/${file} hash)
    string(APPEND what "\n${file} ${hash}")
  endforeach()
  foreach(file IN LISTS inputs)
    file(SHA256 ${file} hash)
    get_filename_component(name ${file} NAME)
    string(APPEND what "\n${name} ${hash}")
  endforeach()
  string(SHA256 digest "${what}")
  string(REGEX REPLACE "[{}]" "" namespace "${upgrade}")
  foreach(code product package)
    string(UUID uuid NAMESPACE ${namespace} NAME "${code} ${digest}" TYPE SHA1 UPPER)
    set(${${code}_var} "{${uuid}}" PARENT_SCOPE)
  endforeach()
endfunction()

# host_msi_set_package_code(<msi> <msibuild> <code>): the summary information's package code
# (wixl takes none from the WiX source); msibuild sets it with the subject, the author and the
# template, which stay as wixl wrote them.
function(host_msi_set_package_code msi msibuild code)
  get_filename_component(tools ${msibuild} DIRECTORY)
  find_program(msiinfo NAMES msiinfo HINTS ${tools} REQUIRED)
  execute_process(COMMAND ${msiinfo} suminfo ${msi} OUTPUT_VARIABLE summary RESULT_VARIABLE rc)
  foreach(field Subject Author Template)
    string(REGEX MATCH "(^|\n)${field}: ([^\n]*)" line "${summary}")
    if(NOT rc EQUAL 0 OR NOT line)
      message(FATAL_ERROR "msiinfo suminfo ${msi} (${rc}) shows no ${field}")
    endif()
    set(${field} "${CMAKE_MATCH_2}")
  endforeach()
  # Quoted: the template ("Intel;1033") holds a semicolon.
  execute_process(COMMAND ${msibuild} ${msi} -s "${Subject}" "${Author}" "${Template}" ${code} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "msibuild -s failed (${rc})")
  endif()
endfunction()
