# The symbols of the shipped files: each is linked with its debug information, which then goes
# into a file of its own beside it, <file>.debug, and out of the file itself, before it is
# signed. The shipped exe and DLL carry only a debug link (the symbol file's name and CRC-32),
# so that their size and their signed bytes are the code's, and a support engineer takes the
# symbols that match from the release folder.
#
# Why a separate DWARF file and not a PDB: mingw-w64's g++ 12 writes no CodeView (it has no
# -gcodeview), and GNU ld's --pdb writes the public names only, with the link's clock time and
# the build folder in it, so no two builds give the same PDB. The clang build's lld writes a full
# PDB, but every test runs against the g++ build, which stays the release, and clang 14 writes
# each compiler command line into the PDB, with the build folder (it has no
# -gno-codeview-command-line yet).
# The Visual Studio build is left as it is: it writes its own PDB where asked.
if(MSVC)
  function(host_symbols_commands target out)
    set(${out} "" PARENT_SCOPE)
  endfunction()
  return()
endif()

if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "No objcopy found for the toolchain: the shipped files' symbols cannot be kept "
                      "apart (install binutils-mingw-w64-i686, or llvm for the clang build: tools/install-deps.sh)")
endif()
# Debug information for every object (it changes no generated code); the shipped files lose it
# again after the link, the tests keep theirs.
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-g>")

# host_symbols_commands(<target> <out var>): the post-link steps that move the debug information
# of TARGET's file into <file>.debug and leave the file stripped, with a link to it. objcopy
# stamps the PE header anew: with the commit's time, as the link did.
function(host_symbols_commands target out)
  set(file $<TARGET_FILE:${target}>)
  set(objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${HOST_SOURCE_DATE_EPOCH} ${CMAKE_OBJCOPY})
  set(${out}
    COMMAND ${objcopy} --only-keep-debug ${file} ${file}.debug
    COMMAND ${objcopy} --strip-all --add-gnu-debuglink=${file}.debug ${file}
    PARENT_SCOPE)
endfunction()
