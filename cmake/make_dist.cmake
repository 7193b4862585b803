# Run by the dist targets: cmake -DSTEP=source|packages|sums -DSOURCE_DIR=... -DDIST_DIR=...
#   -DVERSION=... -DSOURCE_DATE_EPOCH=... [-DWORKFLOWS=... -DPACKAGES=...] -P make_dist.cmake
# In a git checkout: the source tarball from the commit (source), and packages built from that
# tarball unpacked in DIST_DIR/src (packages, by each tree's workflows), then SHA256SUMS of them
# all (sums). In an unpacked tarball, which is that source already: the packages built from it.
# The workflows below are builds of their own, not part of the make that runs this.
unset(ENV{MAKEFLAGS})
unset(ENV{MFLAGS})
include("${CMAKE_CURRENT_LIST_DIR}/reproducible_tar.cmake")

set(name "counter-${VERSION}")
set(tree "${SOURCE_DIR}")
if(EXISTS "${SOURCE_DIR}/.git")
  set(tree "${DIST_DIR}/src/${name}")
endif()

if(STEP STREQUAL "source")
  if(NOT EXISTS "${SOURCE_DIR}/.git")
    message(STATUS "dist: not a git checkout, so no source tarball; packages from this tree")
    return()
  endif()
  # The release is the commit: an edit not committed would go out under the commit's name.
  execute_process(COMMAND git status --porcelain --untracked-files=no
                  WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE changed
                  COMMAND_ERROR_IS_FATAL ANY)
  if(changed)
    message(FATAL_ERROR "dist: tracked files have uncommitted changes; commit or stash them "
                        "first:\n${changed}")
  endif()
  # Every file of the commit under counter-VERSION/, with the time in a file of its own for
  # builds of the unpacked tree.
  set(stage "${DIST_DIR}/stage")
  file(REMOVE_RECURSE "${stage}")
  file(MAKE_DIRECTORY "${stage}")
  execute_process(COMMAND git archive --format=tar "--prefix=${name}/" HEAD
                  COMMAND tar -x -C "${stage}"
                  WORKING_DIRECTORY "${SOURCE_DIR}" COMMAND_ERROR_IS_FATAL ANY)
  file(WRITE "${stage}/${name}/SOURCE_DATE_EPOCH" "${SOURCE_DATE_EPOCH}\n")
  reproducible_tar_gz("${stage}" "${DIST_DIR}/${name}.tar.gz" ${SOURCE_DATE_EPOCH} ${name})
  file(REMOVE_RECURSE "${stage}")
  file(REMOVE_RECURSE "${DIST_DIR}/src")
  file(ARCHIVE_EXTRACT INPUT "${DIST_DIR}/${name}.tar.gz" DESTINATION "${DIST_DIR}/src")
  # CMake unpacks nothing, and says nothing, into a path it cannot spell in the C locale.
  if(NOT EXISTS "${tree}/CMakeLists.txt")
    message(FATAL_ERROR "dist: ${name}.tar.gz unpacked to nothing in ${DIST_DIR}/src (in the "
                        "C locale CMake cannot unpack into a path beyond ASCII: set LANG=C.UTF-8)")
  endif()
  return()
endif()

# Each workflow with the file it makes under build/, the version standing as @VERSION@ and the
# building machine's architecture as *: the built file's name.
function(built_name package variable)
  string(CONFIGURE "${package}" package @ONLY)
  file(GLOB built "${tree}/build/${package}")
  if(NOT built)
    message(FATAL_ERROR "dist: no ${package} was made")
  endif()
  set(${variable} "${built}" PARENT_SCOPE)
endfunction()

if(NOT WORKFLOWS)
  message(FATAL_ERROR "dist: no list of the release's packages; configure with the dist preset")
endif()
if(STEP STREQUAL "packages")
  foreach(preset package IN ZIP_LISTS WORKFLOWS PACKAGES)
    execute_process(COMMAND "${CMAKE_COMMAND}" --workflow --preset ${preset}
                    WORKING_DIRECTORY "${tree}" COMMAND_ERROR_IS_FATAL ANY)
    built_name("${package}" built)
    file(COPY ${built} DESTINATION "${DIST_DIR}")
  endforeach()
  return()
endif()
if(NOT STEP STREQUAL "sums")
  message(FATAL_ERROR "dist: STEP is \"${STEP}\", not source, packages or sums")
endif()

# In the form sha256sum -c reads: the digest, two spaces, the name.
set(artifacts)
if(EXISTS "${SOURCE_DIR}/.git")
  list(APPEND artifacts "${name}.tar.gz")
endif()
foreach(package IN LISTS PACKAGES)
  built_name("${package}" built)
  cmake_path(GET built FILENAME built_name)
  list(APPEND artifacts "${built_name}")
endforeach()
set(sums "")
list(SORT artifacts)
foreach(artifact IN LISTS artifacts)
  file(SHA256 "${DIST_DIR}/${artifact}" digest)
  string(APPEND sums "${digest}  ${artifact}\n")
endforeach()
file(WRITE "${DIST_DIR}/SHA256SUMS" "${sums}")
message(STATUS "dist: ${artifacts} and SHA256SUMS in ${DIST_DIR}")
