# Run by the dist target: cmake -DSOURCE_DIR=... -DDIST_DIR=... -DVERSION=...
#   -DSOURCE_DATE_EPOCH=... -P make_dist.cmake
# In a git checkout: the source tarball from the commit, and every package built from that
# tarball unpacked in DIST_DIR/src. In an unpacked tarball, which is that source already: the
# packages built from it.
# The workflows below are builds of their own, not part of the make that runs this.
unset(ENV{MAKEFLAGS})
unset(ENV{MFLAGS})
include("${CMAKE_CURRENT_LIST_DIR}/reproducible_tar.cmake")

set(name "counter-${VERSION}")
set(artifacts)
if(EXISTS "${SOURCE_DIR}/.git")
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
  list(APPEND artifacts "${name}.tar.gz")

  set(tree "${DIST_DIR}/src/${name}")
  file(REMOVE_RECURSE "${DIST_DIR}/src")
  file(ARCHIVE_EXTRACT INPUT "${DIST_DIR}/${name}.tar.gz" DESTINATION "${DIST_DIR}/src")
else()
  message(STATUS "dist: not a git checkout, so no source tarball; packages from this tree")
  set(tree "${SOURCE_DIR}")
endif()

# The building machine's .deb, one for each cross lane of lanes.json, and the Windows zip.
include("${CMAKE_CURRENT_LIST_DIR}/lanes.cmake")
counter_cross_lanes(cross)
set(presets deb)
set(packages "deb/packages/counter_${VERSION}_*.deb")
foreach(arch IN LISTS cross)
  list(APPEND presets deb-${arch})
  list(APPEND packages "${arch}/packages/counter_${VERSION}_${arch}.deb")
endforeach()
# The static program of each Linux lane, in its tarball.
list(APPEND presets static)
list(APPEND packages "static/packages/${name}-linux-*.tar.gz")
foreach(arch IN LISTS cross)
  list(APPEND presets static-${arch})
  list(APPEND packages "static-${arch}/packages/${name}-linux-*.tar.gz")
endforeach()
list(APPEND presets zip)
list(APPEND packages "win32/packages/${name}-win32.zip")
# The building machine's RPM, and each cross lane's that an RPM distribution ships, each from
# the tree of its .deb.
counter_rpm_cross_lanes(rpm_cross)
list(APPEND presets rpm)
list(APPEND packages "deb/packages/${name}-1.*.rpm")
foreach(arch IN LISTS rpm_cross)
  counter_lane(${arch})
  list(APPEND presets rpm-${arch})
  list(APPEND packages "${arch}/packages/${name}-1.${COUNTER_LANE_RPM}.rpm")
endforeach()
foreach(preset package IN ZIP_LISTS presets packages)
  execute_process(COMMAND "${CMAKE_COMMAND}" --workflow --preset ${preset}
                  WORKING_DIRECTORY "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB built "${tree}/build/${package}")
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
