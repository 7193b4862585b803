# Removes what the last `cmake --install` from this build tree wrote, under the DESTDIR it used:
# the files it noted in install_destination.cmake, then the directories named in owned_dirs
# (relative to the install prefix) if nothing else is left in them. Shared directories such as
# bin stay.
# Run by the uninstall target: cmake -Dbuild_dir=... -Downed_dirs=... -P uninstall.cmake
cmake_minimum_required(VERSION 3.25)

set(manifest "${build_dir}/install_manifest.txt")
set(destination "${build_dir}/install_destination.cmake")
if(NOT EXISTS "${destination}")
  message(FATAL_ERROR "Nothing to uninstall: no install from this build tree is recorded "
                      "(${destination} is written by `cmake --install ${build_dir}`).")
endif()
# Sets installed_destdir, installed_prefix and installed_files.
include("${destination}")

# The files are noted without DESTDIR, so the same list names a staged copy and a real install:
# remove only from the tree the install wrote to.
function(destdir_key value out)
  if(value STREQUAL "")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  cmake_path(NORMAL_PATH value)
  string(REGEX REPLACE "/+$" "" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
set(destdir "$ENV{DESTDIR}")
if(NOT destdir STREQUAL "" AND NOT IS_ABSOLUTE "${destdir}")
  message(FATAL_ERROR "DESTDIR must be an absolute path here, not ${destdir}")
endif()
destdir_key("${destdir}" given)
destdir_key("${installed_destdir}" recorded)
if(NOT given STREQUAL recorded)
  if(recorded STREQUAL "")
    set(hint "without DESTDIR")
  else()
    set(hint "with DESTDIR=${installed_destdir}")
  endif()
  message(FATAL_ERROR "The last install from this build tree went to ${installed_prefix} "
                      "${hint}; run the uninstall ${hint}. Nothing was removed.")
endif()

foreach(file IN LISTS installed_files)
  set(path "${given}${file}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    file(REMOVE "${path}")
    if(EXISTS "${path}" OR IS_SYMLINK "${path}")
      message(FATAL_ERROR "Could not remove ${path}")
    endif()
    message(STATUS "Removed: ${path}")
  else()
    message(STATUS "Already gone: ${path}")
  endif()
endforeach()

foreach(owned IN LISTS owned_dirs)
  cmake_path(APPEND installed_prefix "${owned}" OUTPUT_VARIABLE dir)
  set(dir "${given}${dir}")
  if(NOT IS_DIRECTORY "${dir}")
    continue()
  endif()
  file(GLOB left LIST_DIRECTORIES true "${dir}/*")
  if(left)
    message(WARNING "Kept ${dir}: it holds files the install did not write")
  else()
    file(REMOVE_RECURSE "${dir}")
    message(STATUS "Removed: ${dir}/")
  endif()
endforeach()

# Nothing of this install is left to remove.
file(REMOVE "${manifest}" "${destination}")
