# Run by CPack after it writes a package (CPACK_POST_BUILD_SCRIPTS): takes out of it what CPack
# took from the filesystem it was built on, so that a build on ext4, tmpfs or any other gives the
# same bytes. In a .deb that is Installed-Size, which CPack sums from st_size, a directory's
# included (4096 on ext4, a few bytes on tmpfs): the control member is written again, dated
# SOURCE_DATE_EPOCH and owned by root as CPack had it. In the zip it is the order of its members
# (the staging folder's listing order), their owner (the builder's uid) and their DOS times (in
# the builder's time zone): tools/repack_zip.py writes it again.
include("${CMAKE_CURRENT_LIST_DIR}/reproducible_tar.cmake")
set(epoch "$ENV{SOURCE_DATE_EPOCH}")

# value, padded with spaces to width: an ar header's fields.
function(ar_field value width output)
  string(LENGTH "${value}" length)
  math(EXPR pad "${width} - ${length}")
  string(REPEAT " " ${pad} spaces)
  set(${output} "${value}${spaces}" PARENT_SCOPE)
endfunction()

# One member of an ar archive as dpkg reads it: a 60-byte header, the data, padded to even.
function(ar_member work name output_list)
  file(SIZE "${work}/${name}" size)
  ar_field("${name}" 16 name_field)
  ar_field("${epoch}" 12 time_field)
  ar_field("${size}" 10 size_field)
  # Owner and group 0, mode 100644, as CPack wrote them.
  file(WRITE "${work}/${name}.header"
       "${name_field}${time_field}0     0     100644  ${size_field}`\n")
  set(members ${${output_list}} "${work}/${name}.header" "${work}/${name}")
  math(EXPR odd "${size} % 2")
  if(odd)
    file(WRITE "${work}/${name}.pad" "\n")
    list(APPEND members "${work}/${name}.pad")
  endif()
  set(${output_list} ${members} PARENT_SCOPE)
endfunction()

# Debian's rule (dpkg-gencontrol's): a KiB, rounded up, for each file's own length, and one for
# each directory.
function(installed_size folder output)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${folder}/*")
  set(kib 0)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${entry}")
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE "${entry}" size)
      math(EXPR kib "${kib} + (${size} + 1023) / 1024")
    endif()
  endforeach()
  set(${output} ${kib} PARENT_SCOPE)
endfunction()

function(fix_deb deb)
  set(work "${deb}.rewrite")
  file(REMOVE_RECURSE "${work}")
  file(ARCHIVE_EXTRACT INPUT "${deb}" DESTINATION "${work}")
  file(ARCHIVE_EXTRACT INPUT "${work}/control.tar.gz" DESTINATION "${work}/control")
  file(ARCHIVE_EXTRACT INPUT "${work}/data.tar.gz" DESTINATION "${work}/data")
  installed_size("${work}/data" kib)
  file(READ "${work}/control/control" control)
  if(NOT control MATCHES "\nInstalled-Size: [0-9]+\n")
    message(FATAL_ERROR "${deb}: no Installed-Size in its control file")
  endif()
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control
         "${control}")
  file(WRITE "${work}/control/control" "${control}")
  reproducible_tar_gz("${work}/control" "${work}/control.tar.gz" ${epoch} ./control ./md5sums)
  file(WRITE "${work}/archive" "!<arch>\n")
  set(parts "${work}/archive")
  foreach(member IN ITEMS debian-binary control.tar.gz data.tar.gz)
    ar_member("${work}" ${member} parts)
  endforeach()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E cat ${parts} OUTPUT_FILE "${deb}"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${work}")
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.deb$")
    fix_deb("${package}")
  elseif(package MATCHES "\\.zip$")
    execute_process(COMMAND "${CPACK_COUNTER_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/../tools/repack_zip.py"
                            "${package}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
