# The release artifacts, gathered in build/dist: the source tarball of the commit, the .deb of
# every Linux architecture and the Windows zip built from it, and SHA256SUMS.
add_custom_target(dist ALL
  COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DDIST_DIR=${PROJECT_BINARY_DIR}
          -DVERSION=${PROJECT_VERSION} -DSOURCE_DATE_EPOCH=${COUNTER_SOURCE_DATE_EPOCH}
          "-DWORKFLOWS=${COUNTER_RELEASE_WORKFLOWS}" "-DPACKAGES=${COUNTER_RELEASE_PACKAGES}"
          -P "${PROJECT_SOURCE_DIR}/cmake/make_dist.cmake"
  VERBATIM USES_TERMINAL)
