# A program for any Linux: linked statically and stripped, packed with its manual page, a read-me
# and the licence into packages/counter-VERSION-linux-UNAME.tar.gz, UNAME being the uname -m of the
# machine it is for. -static-pie where the tool chain of its Debian architecture (lane_arch, as
# packaging.cmake works it out) links it, by the static preset's COUNTER_STATIC_PIE_ARCHITECTURES;
# elsewhere a plain -static link.
if(lane_arch IN_LIST COUNTER_STATIC_PIE_ARCHITECTURES)
  target_link_options(counter PRIVATE -static-pie)
else()
  # -pie with -static would ask the linker for what this C library cannot start.
  set_target_properties(counter PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_options(counter PRIVATE -static)
endif()
# Stripped at the link, so that the tests run the very bytes the tarball ships.
target_link_options(counter PRIVATE LINKER:--strip-all)

set(static_folder "counter-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(static_tarball "${PROJECT_BINARY_DIR}/packages/${static_folder}.tar.gz")
configure_file(packaging/README-linux.txt README @ONLY)
# Each file of the folder, with its name there.
set(static_files
  "$<TARGET_FILE:counter>" counter
  "${PROJECT_BINARY_DIR}/counter.1" counter.1
  "${PROJECT_BINARY_DIR}/README" README
  "${PROJECT_SOURCE_DIR}/LICENSE" LICENSE)
add_custom_command(OUTPUT "${static_tarball}"
  COMMAND "${CMAKE_COMMAND}" "-DSTAGE=${PROJECT_BINARY_DIR}/static_stage"
          "-DFOLDER=${static_folder}" "-DOUTPUT=${static_tarball}"
          "-DDATE=${COUNTER_SOURCE_DATE_EPOCH}" "-DFILES=${static_files}"
          -P "${PROJECT_SOURCE_DIR}/cmake/static_tarball.cmake"
  DEPENDS counter "${PROJECT_BINARY_DIR}/counter.1" "${PROJECT_BINARY_DIR}/README"
          "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/cmake/static_tarball.cmake"
          "${PROJECT_SOURCE_DIR}/cmake/reproducible_tar.cmake"
  VERBATIM)
add_custom_target(static_tarball ALL DEPENDS "${static_tarball}")
