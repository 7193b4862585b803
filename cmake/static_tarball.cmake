# Run by the static_tarball target: cmake -DSTAGE=... -DFOLDER=... -DOUTPUT=... -DDATE=...
#   -DFILES="source;name;..." -P static_tarball.cmake
# One folder, FOLDER, holding each source under its name, packed as every tarball is.
include("${CMAKE_CURRENT_LIST_DIR}/reproducible_tar.cmake")
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}/${FOLDER}")
list(LENGTH FILES count)
math(EXPR last "${count} - 1")
foreach(index RANGE 0 ${last} 2)
  math(EXPR next "${index} + 1")
  list(GET FILES ${index} source)
  list(GET FILES ${next} name)
  file(COPY_FILE "${source}" "${STAGE}/${FOLDER}/${name}")
endforeach()
cmake_path(GET OUTPUT PARENT_PATH out_dir)
file(MAKE_DIRECTORY "${out_dir}")
reproducible_tar_gz("${STAGE}" "${OUTPUT}" ${DATE} ${FOLDER})
file(REMOVE_RECURSE "${STAGE}")
