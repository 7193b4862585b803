# The release artifacts, gathered in build/dist: the source tarball of the commit, and built from
# it the .deb and static tarball of every Linux architecture, the RPM of each an RPM distribution
# ships, the Windows zip, and SHA256SUMS.
add_custom_target(dist ALL
  COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DDIST_DIR=${PROJECT_BINARY_DIR}
          -DVERSION=${PROJECT_VERSION} -DSOURCE_DATE_EPOCH=${COUNTER_SOURCE_DATE_EPOCH}
          "-DWORKFLOWS=${COUNTER_RELEASE_WORKFLOWS}" "-DPACKAGES=${COUNTER_RELEASE_PACKAGES}"
          -P "${PROJECT_SOURCE_DIR}/cmake/make_dist.cmake"
  VERBATIM USES_TERMINAL)
