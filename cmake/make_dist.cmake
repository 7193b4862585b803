# Run by the dist target: cmake -DSOURCE_DIR=... -DDIST_DIR=... -DVERSION=...
#   -DSOURCE_DATE_EPOCH=... -P make_dist.cmake
# Every artifact carries SOURCE_DATE_EPOCH as its time, whatever the clock or the directory says.
set(ENV{SOURCE_DATE_EPOCH} "${SOURCE_DATE_EPOCH}")
# The workflows below are builds of their own, not part of the make that runs this.
unset(ENV{MAKEFLAGS})
unset(ENV{MFLAGS})

set(artifacts)

if(EXISTS "${SOURCE_DIR}/.git")
  # Every tracked file, as it stands in the working tree, under counter-VERSION/, with the time
  # in a file of its own for builds of the unpacked tree; names sorted, owner and modes fixed.
  set(name "counter-${VERSION}")
  set(stage "${DIST_DIR}/stage")
  file(REMOVE_RECURSE "${stage}")
  execute_process(COMMAND git ls-files WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE files
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" files "${files}")
  foreach(file IN LISTS files)
    if(file)
      cmake_path(GET file PARENT_PATH directory)
      file(COPY "${SOURCE_DIR}/${file}" DESTINATION "${stage}/${name}/${directory}")
    endif()
  endforeach()
  file(WRITE "${stage}/${name}/SOURCE_DATE_EPOCH" "${SOURCE_DATE_EPOCH}\n")
  execute_process(
    COMMAND tar --create --format=gnu --sort=name --mtime=@${SOURCE_DATE_EPOCH} --owner=0
            --group=0 --numeric-owner --mode=u+rw,go=rX ${name}
    COMMAND gzip -9n
    WORKING_DIRECTORY "${stage}" OUTPUT_FILE "${DIST_DIR}/${name}.tar.gz"
    COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${stage}")
  list(APPEND artifacts "${name}.tar.gz")
else()
  message(STATUS "dist: not a git checkout, so no source tarball")
endif()

set(presets deb zip)
set(packages "deb/packages/counter_${VERSION}_*.deb" "windows/packages/counter-${VERSION}-win32.zip")
foreach(preset package IN ZIP_LISTS presets packages)
  execute_process(COMMAND "${CMAKE_COMMAND}" --workflow --preset ${preset}
                  WORKING_DIRECTORY "${SOURCE_DIR}" COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB built "${SOURCE_DIR}/build/${package}")
  if(NOT built)
    message(FATAL_ERROR "dist: the ${preset} workflow made no ${package}")
  endif()
  file(COPY ${built} DESTINATION "${DIST_DIR}")
  cmake_path(GET built FILENAME built_name)
  list(APPEND artifacts "${built_name}")
endforeach()

# In the form sha256sum -c reads: the digest, two spaces, the name.
set(sums "")
list(SORT artifacts)
foreach(artifact IN LISTS artifacts)
  file(SHA256 "${DIST_DIR}/${artifact}" digest)
  string(APPEND sums "${digest}  ${artifact}\n")
endforeach()
file(WRITE "${DIST_DIR}/SHA256SUMS" "${sums}")
message(STATUS "dist: ${artifacts} and SHA256SUMS in ${DIST_DIR}")
