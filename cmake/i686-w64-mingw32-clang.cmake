# Cross-compiles the same 32-bit Windows build with clang, lld and llvm-windres, against
# mingw-w64's headers and runtime and GCC's libstdc++ as Debian installs them. Debian keeps them
# in folders clang does not look in by itself: the sysroot, the libstdc++ headers and GCC's
# library folder are named here.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TRIPLET i686-w64-mingw32)
find_program(CLANG_CXX clang++)
find_program(CLANG_LLD ld.lld)
if(NOT CLANG_CXX OR NOT CLANG_LLD)
  message(FATAL_ERROR "clang++ or ld.lld not found: install clang, lld and llvm (tools/install-deps.sh)")
endif()
# llvm-windres lives with clang's own tools; Debian links only a versioned name into /usr/bin.
get_filename_component(CLANG_BIN_DIR ${CLANG_CXX} REALPATH)
get_filename_component(CLANG_BIN_DIR ${CLANG_BIN_DIR} DIRECTORY)
find_program(LLVM_WINDRES llvm-windres HINTS ${CLANG_BIN_DIR} NO_DEFAULT_PATH)
if(NOT LLVM_WINDRES)
  message(FATAL_ERROR "llvm-windres not found beside ${CLANG_CXX}: install llvm (tools/install-deps.sh)")
endif()

set(MINGW_SYSROOT /usr/${TRIPLET} CACHE PATH "mingw-w64 headers and import libraries for ${TRIPLET}")
file(GLOB gcc_lib_dirs LIST_DIRECTORIES true /usr/lib/gcc/${TRIPLET}/*-win32)
list(SORT gcc_lib_dirs COMPARE NATURAL)
list(POP_BACK gcc_lib_dirs gcc_lib_dir)
set(MINGW_GCC_LIB_DIR "${gcc_lib_dir}" CACHE PATH "GCC's libraries and libstdc++ headers for ${TRIPLET}")
if(NOT EXISTS ${MINGW_SYSROOT}/include/windows.h OR NOT EXISTS ${MINGW_GCC_LIB_DIR}/libstdc++.a)
  message(FATAL_ERROR "mingw-w64 for ${TRIPLET} not found in ${MINGW_SYSROOT} and ${MINGW_GCC_LIB_DIR}: "
                      "install mingw-w64-i686-dev and g++-mingw-w64-i686-win32 (tools/install-deps.sh)")
endif()

set(CMAKE_C_COMPILER ${CLANG_BIN_DIR}/clang)
set(CMAKE_CXX_COMPILER ${CLANG_BIN_DIR}/clang++)
set(CMAKE_C_COMPILER_TARGET ${TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${TRIPLET})
set(CMAKE_SYSROOT ${MINGW_SYSROOT})
set(CMAKE_RC_COMPILER ${LLVM_WINDRES})

# System include folders of their own, so that CMAKE_CXX_FLAGS given by hand keeps them.
set(libstdcxx ${MINGW_GCC_LIB_DIR}/include/c++)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${libstdcxx} ${libstdcxx}/${TRIPLET} ${libstdcxx}/backward)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -L${MINGW_GCC_LIB_DIR}")
endforeach()
# llvm-windres preprocesses with clang: it needs the target and the sysroot for windows.h.
set(CMAKE_RC_FLAGS_INIT "--target=pe-i386 --preprocessor-arg=--sysroot=${MINGW_SYSROOT}")

set(CMAKE_FIND_ROOT_PATH ${MINGW_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
