# Run by CPack on its staging folder before it writes a package (CPACK_PRE_BUILD_SCRIPTS): every
# directory 0755, as a package's directories are. The install made them under the builder's
# umask (CMake masks even CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS with it), so at 077 they
# came out 0700, and the installed documents readable by root alone. Files keep the modes their
# install rules give them.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
file(CHMOD ${entries} DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
