# The release artifacts, gathered in build/dist: the source tarball of the commit, and built from
# it the .deb and static tarball of every Linux architecture, the RPM of each an RPM distribution
# ships, the Windows zip, and SHA256SUMS. The source first; then the trees, side by side, a make
# job each, the workflows of one tree in turn (a package's path under build/ begins with its tree);
# then the sums.
set(dist_script -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DDIST_DIR=${PROJECT_BINARY_DIR}
    -DVERSION=${PROJECT_VERSION} -DSOURCE_DATE_EPOCH=${COUNTER_SOURCE_DATE_EPOCH}
    -P "${PROJECT_SOURCE_DIR}/cmake/make_dist.cmake")
add_custom_target(dist_source COMMAND "${CMAKE_COMMAND}" -DSTEP=source ${dist_script} VERBATIM)
set(trees)
foreach(workflow package IN ZIP_LISTS COUNTER_RELEASE_WORKFLOWS COUNTER_RELEASE_PACKAGES)
  string(REGEX MATCH "^[^/]+" tree "${package}")
  list(APPEND trees ${tree})
  list(APPEND ${tree}_workflows ${workflow})
  list(APPEND ${tree}_packages ${package})
endforeach()
list(REMOVE_DUPLICATES trees)
set(tree_targets)
foreach(tree IN LISTS trees)
  add_custom_target(dist_${tree}
    COMMAND "${CMAKE_COMMAND}" -DSTEP=packages "-DWORKFLOWS=${${tree}_workflows}"
            "-DPACKAGES=${${tree}_packages}" ${dist_script}
    VERBATIM)
  add_dependencies(dist_${tree} dist_source)
  list(APPEND tree_targets dist_${tree})
endforeach()
add_custom_target(dist ALL
  COMMAND "${CMAKE_COMMAND}" -DSTEP=sums "-DWORKFLOWS=${COUNTER_RELEASE_WORKFLOWS}"
          "-DPACKAGES=${COUNTER_RELEASE_PACKAGES}" ${dist_script}
  VERBATIM)
# Without the dist preset's list there is no tree: the sums step says so.
if(tree_targets)
  add_dependencies(dist ${tree_targets})
endif()
