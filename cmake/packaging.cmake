# Installation and packages: a .deb for Linux, a .zip for 32-bit Windows.
include(GNUInstallDirs)

set(CPACK_PACKAGE_CONTACT "The counter developers <maintainers@users.noreply.example>")

if(WIN32)
  # One folder: the program, and for Windows users a read-me and the licence in CR LF.
  install(PROGRAMS "$<TARGET_FILE:counter>" DESTINATION .)
  configure_file(packaging/README-windows.txt README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES "${PROJECT_BINARY_DIR}/README.txt" "${PROJECT_BINARY_DIR}/LICENSE.txt"
          DESTINATION .)
else()
  install(TARGETS counter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Manual page and changelog go compressed, as Debian has them; -n keeps the bytes reproducible.
  set(package_doc "${CMAKE_INSTALL_DATAROOTDIR}/doc/counter")
  string(TIMESTAMP COUNTER_MAN_DATE "%Y-%m-%d" UTC)
  string(TIMESTAMP COUNTER_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(counter.1.in counter.1 @ONLY)
  configure_file(packaging/changelog.in changelog @ONLY)
  foreach(name IN ITEMS counter.1 changelog)
    add_custom_command(OUTPUT ${name}.gz COMMAND gzip -9nc ${name} > ${name}.gz DEPENDS ${name})
    list(APPEND compressed "${PROJECT_BINARY_DIR}/${name}.gz")
  endforeach()
  add_custom_target(compressed_docs ALL DEPENDS ${compressed})
  install(FILES "${PROJECT_BINARY_DIR}/counter.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES "${PROJECT_BINARY_DIR}/changelog.gz" packaging/copyright
          DESTINATION ${package_doc})
endif()

# The uninstall target removes what the last install from this tree wrote, from the tree it went
# to, and the program's own directories: note the files (without DESTDIR), the DESTDIR and the
# prefix. Not in install_manifest.txt, which CPack writes again when it packages this tree; and
# CPack's own installs, into its staging folder, leave the note of the user's as it was.
string(CONFIGURE [[
if(NOT "$ENV{DESTDIR}" MATCHES "/_CPack_Packages/")
  file(WRITE "@PROJECT_BINARY_DIR@/install_destination.cmake"
       "set(installed_destdir [==[$ENV{DESTDIR}]==])\n"
       "set(installed_prefix [==[${CMAKE_INSTALL_PREFIX}]==])\n"
       "set(installed_files [==[${CMAKE_INSTALL_MANIFEST_FILES}]==])\n")
endif()
]] record_destination @ONLY)
install(CODE "${record_destination}")
add_custom_target(uninstall
  COMMAND "${CMAKE_COMMAND}" "-Dbuild_dir=${PROJECT_BINARY_DIR}" "-Downed_dirs=${package_doc}"
          -P "${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake"
  VERBATIM)

set(CPACK_PACKAGE_NAME counter)
set(CPACK_PACKAGE_VENDOR "The counter developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION [[counter writes 1, 2, 3 and so on to standard output, one number a line,
flushing every line, until it is ended from outside. After every line it
checks for a waiting key or mouse-button press, and carries on whatever the
answer.]])
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/builder_free_staging.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/filesystem_free_packages.cmake")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # The zip is written again in a fixed form (cmake/filesystem_free_packages.cmake).
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(CPACK_COUNTER_PYTHON "${Python3_EXECUTABLE}")
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  if(NOT CMAKE_CROSSCOMPILING)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    # The tool chain names the architecture; Depends comes from the built binary when CPack runs,
    # after the source date's settings.
    file(GENERATE OUTPUT cpack_depends.cmake CONTENT "include(\"${CPACK_PROJECT_CONFIG_FILE}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/debian_depends.cmake\")
debian_depends(\"$<TARGET_FILE:counter>\" \"${CMAKE_OBJDUMP}\" ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
               \"${COUNTER_LIBRARY_PACKAGES}\" CPACK_DEBIAN_PACKAGE_DEPENDS)
")
    set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/cpack_depends.cmake")
  endif()
endif()

# The RPM, made from this tree by the rpm workflows. rpmbuild works out Requires from the binary;
# the standard directories belong to the system's filesystem package, not to this one.
if(NOT WIN32)
  set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
  set(CPACK_RPM_PACKAGE_LICENSE MIT)
  # CPack's own description ignores CPACK_PACKAGE_DESCRIPTION.
  set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_RPM_PACKAGE_AUTOREQ ON)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
       /usr/share/man /usr/share/man/man1 /usr/share/licenses)
  # RPM systems keep licences apart, marked %license; the .deb and the install have copyright.
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/counter
          COMPONENT rpm_licence EXCLUDE_FROM_ALL)
  set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/counter/LICENSE")
  # Two builds give the same bytes: no host name, no clock, no build-id links. CPack sets no
  # Packager: rpmbuild takes it from this macro.
  set(CPACK_RPM_SPEC_MORE_DEFINE "%define _buildhost counter.build
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _build_id_links none
%define packager ${CPACK_PACKAGE_CONTACT}")
  file(GENERATE OUTPUT cpack_rpm.cmake CONTENT "include(\"${CPACK_PROJECT_CONFIG_FILE}\")
if(CPACK_GENERATOR STREQUAL \"RPM\")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS \"${PROJECT_BINARY_DIR}\" counter rpm_licence /)
  # CPack refuses rpmbuild a work folder whose path has a space: then the packages folder is
  # reached by a path without one, a link of this tree's own in /tmp.
  if(CPACK_PACKAGE_DIRECTORY MATCHES \" \")
    string(MD5 tree \"\${CPACK_PACKAGE_DIRECTORY}\")
    file(MAKE_DIRECTORY \"\${CPACK_PACKAGE_DIRECTORY}\")
    file(CREATE_LINK \"\${CPACK_PACKAGE_DIRECTORY}\" \"/tmp/counter-rpm-\${tree}\" SYMBOLIC)
    set(CPACK_PACKAGE_DIRECTORY \"/tmp/counter-rpm-\${tree}\")
  endif()
endif()
")
  set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/cpack_rpm.cmake")
endif()

# What this tree is, for the suites that check its program and package: they read this rather
# than knowing the tree's layout or tool chain.
if(WIN32)
  set(package_file "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win32.zip")
  set(lane_arch win32)
else()
  if(CMAKE_CROSSCOMPILING)
    set(lane_arch ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
  else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE lane_arch
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE no_dpkg)
    if(no_dpkg)
      set(lane_arch "")
    endif()
  endif()
  set(package_file "${CPACK_PACKAGE_DIRECTORY}/counter_${PROJECT_VERSION}_${lane_arch}.deb")
endif()
if(CMAKE_CROSSCOMPILING)
  set(lane_cross true)
else()
  set(lane_cross false)
endif()
set(lane_emulator)
foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
  if(NOT WIN32)
    list(APPEND lane_emulator "\"${word}\"")
  endif()
endforeach()
list(JOIN lane_emulator ", " lane_emulator)
file(GENERATE OUTPUT lane.json CONTENT "{
  \"arch\": \"${lane_arch}\",
  \"cross\": ${lane_cross},
  \"program\": \"$<TARGET_FILE:counter>\",
  \"emulator\": [${lane_emulator}],
  \"package\": \"${package_file}\",
  \"version\": \"${PROJECT_VERSION}\",
  \"source_date\": ${COUNTER_SOURCE_DATE_EPOCH}
}
")

include(CPack)
