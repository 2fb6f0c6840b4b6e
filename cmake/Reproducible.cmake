# The same bytes from every clean build of one commit: each time a tool stamps into a file is the
# commit's (HOST_SOURCE_DATE_EPOCH, after the SOURCE_DATE_EPOCH convention), and no folder of the
# build machine ends up in one. The cross builds on Linux hold to this (g++ with GNU ld, clang
# with lld); the Visual Studio build stamps its own link time.

# The time: SOURCE_DATE_EPOCH where the caller sets it, else the commit's, read when configuring.
# A new commit configures again, so that the time follows it. The build record names the commit
# with git too.
find_package(Git QUIET)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(HOST_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  set(epoch_origin "SOURCE_DATE_EPOCH")
else()
  set(rc 1)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE rc
      OUTPUT_VARIABLE HOST_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(EXISTS "${git_dir}/logs/HEAD")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_dir}/logs/HEAD")
    endif()
  endif()
  set(epoch_origin "the commit")
  if(NOT rc EQUAL 0 OR HOST_SOURCE_DATE_EPOCH STREQUAL "")
    # No history (a source archive): 1980-01-01 00:00:00 UTC, the earliest time a ZIP entry holds.
    set(HOST_SOURCE_DATE_EPOCH 315532800)
    set(epoch_origin "no commit found and SOURCE_DATE_EPOCH not set: a fixed time")
  endif()
endif()
if(NOT HOST_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be seconds since 1970-01-01 UTC, not '${HOST_SOURCE_DATE_EPOCH}'")
endif()
# string(TIMESTAMP) reads the time from SOURCE_DATE_EPOCH where it is set.
set(caller_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${HOST_SOURCE_DATE_EPOCH})
string(TIMESTAMP epoch_text "%Y-%m-%d %H:%M:%S UTC" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${caller_epoch}")
message(STATUS "Time stamped into the files: ${epoch_text} (${HOST_SOURCE_DATE_EPOCH}, from ${epoch_origin})")

# The MSI's own times are set by packaging/normalize.py, with Debian's python3-olefile: the
# system's Python 3, which has it, comes before any other on the path.
find_program(HOST_PACKAGING_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH
  DOC "A Python 3 with the olefile module, which sets the MSI's times")
find_program(HOST_PACKAGING_PYTHON NAMES python3)
set(HOST_PYTHON "")
if(HOST_PACKAGING_PYTHON)
  execute_process(COMMAND ${HOST_PACKAGING_PYTHON} -c "import olefile" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(HOST_PYTHON ${HOST_PACKAGING_PYTHON})
  else()
    message(STATUS "${HOST_PACKAGING_PYTHON} has no olefile module (install python3-olefile)")
  endif()
endif()

if(NOT MSVC)
  # __FILE__ (the debug checks) and debug information name files below the source and the build
  # folder relative to them; the build folder's mapping comes last, so it wins inside the source.
  add_compile_options(
    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}=build>")
  # The PE header's link time (and the export directory's): GNU ld takes it from
  # SOURCE_DATE_EPOCH, lld only from its own switch.
  if(CMAKE_EXE_LINKER_FLAGS MATCHES "-fuse-ld=lld")
    add_link_options(-Wl,-Xlink=-timestamp:${HOST_SOURCE_DATE_EPOCH})
  else()
    foreach(lang C CXX)
      set(CMAKE_${lang}_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${HOST_SOURCE_DATE_EPOCH})
    endforeach()
  endif()
endif()
