# The one way this project packs files into a .tar.gz: names sorted, every time DATE, owner and
# modes fixed, gzip with no name or time of its own, so that two builds give the same bytes
# whatever filesystem, user or clock they had. Each path in ARGN is packed as it is named from
# folder.
function(reproducible_tar_gz folder output date)
  execute_process(
    COMMAND tar --create --format=gnu --sort=name --mtime=@${date} --owner=0 --group=0
            --numeric-owner --mode=u+rw,go=rX ${ARGN}
    COMMAND gzip -9n
    WORKING_DIRECTORY "${folder}" OUTPUT_FILE "${output}" COMMAND_ERROR_IS_FATAL ANY)
endfunction()
