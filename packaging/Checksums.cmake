# Writes FOLDER/SHA256SUMS: the SHA-256 of each other file in FOLDER, in the order of their
# names, one "<hash>  <name>" line each, as `sha256sum -c SHA256SUMS` reads them.
# Usage: cmake -DFOLDER=<folder> -P Checksums.cmake
file(GLOB files RELATIVE ${FOLDER} ${FOLDER}/*)
list(REMOVE_ITEM files SHA256SUMS)
list(SORT files)
set(sums "")
foreach(file IN LISTS files)
  file(SHA256 ${FOLDER}/${file} hash)
  string(APPEND sums "${hash}  ${file}\n")
endforeach()
file(WRITE ${FOLDER}/SHA256SUMS "${sums}")
