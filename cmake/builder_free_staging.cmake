# Run by CPack on its staging folder before it writes a package (CPACK_PRE_BUILD_SCRIPTS), so that
# the package holds nothing of its builder's umask or checkout:
# - every directory 0755, as a package's directories are. The install made them under the
#   umask (CMake masks even CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS with it): at 077 they came
#   out 0700, and the installed documents readable by root alone. Files keep the modes their
#   install rules give them.
# - every entry dated SOURCE_DATE_EPOCH. A file installed from the source keeps its checkout's
#   time, which rpmbuild clamps to the source date only when it is later: a checkout older than
#   its commit (a pull that left the file alone) gave an RPM of other bytes.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
file(CHMOD ${entries} DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
execute_process(COMMAND touch --no-dereference "--date=@$ENV{SOURCE_DATE_EPOCH}" ${entries}
                COMMAND_ERROR_IS_FATAL ANY)
