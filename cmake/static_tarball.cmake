# Run by the static_tarball target: cmake -DSTAGE=... -DFOLDER=... -DOUTPUT=... -DDATE=...
#   -DFILES="source;name;..." -P static_tarball.cmake
# One folder, FOLDER, holding each source under its name. Names sorted, every time DATE, owner and
# modes fixed: two builds of one source give the same bytes.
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
execute_process(
  COMMAND tar --create --format=gnu --sort=name --mtime=@${DATE} --owner=0 --group=0
          --numeric-owner --mode=u+rw,go=rX ${FOLDER}
  COMMAND gzip -9n
  WORKING_DIRECTORY "${STAGE}" OUTPUT_FILE "${OUTPUT}" COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE "${STAGE}")
