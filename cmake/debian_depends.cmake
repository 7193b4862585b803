# The Depends of a package built for another architecture, by the rule dpkg-shlibdeps follows for
# the machine's own: each library the binary needs, by its package, with the highest floor of the
# version nodes the binary uses from it. dpkg-shlibdeps cannot be asked: the cross sysroot's
# packages ship shlibs files only, which give one floor for the whole library (the sysroot's own
# version) and the package under an architecture qualifier. Run by CPack, once the binary is built.
#
# Floors: glibc's node GLIBC_x.y came with glibc x.y; any other library's come from the node lines
# (" NODE@NODE floor") of its Debian symbols file, the target's own cross package's if this machine
# has it, else the host's: for libstdc++ those lines are the same on every architecture.
#
# library_packages: LIBRARY=PACKAGE for each library, from the lane's mix-in preset.
function(debian_depends binary objdump arch library_packages out)
  foreach(pair IN LISTS library_packages)
    string(REGEX MATCH "^([^=]+)=(.+)$" pair "${pair}")
    set("package_of_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
  endforeach()
  # objdump speaks the builder's language unless told: in another, its headings were not found
  # and the package came out with no Depends at all.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C "${objdump}" -p "${binary}"
                  OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "Version References:\n.*" references "${dump}")
  if(NOT references)
    message(FATAL_ERROR "${binary}: objdump -p shows no version references")
  endif()
  string(REPLACE "\n" ";" lines "${references}")
  set(packages)
  foreach(line IN LISTS lines)
    if(line MATCHES "required from (.+):$")
      set(library "${CMAKE_MATCH_1}")
      set(package "${package_of_${library}}")
      if(NOT package)
        message(FATAL_ERROR "${binary} needs ${library}, and no package is known for it")
      endif()
      list(APPEND packages ${package})
    elseif(line MATCHES "^ +0x[0-9a-f]+ 0x[0-9a-f]+ [0-9]+ ([A-Za-z0-9_.]+)$")
      set(node "${CMAKE_MATCH_1}")
      if(node MATCHES "^GLIBC_([0-9.]+)$")
        set(floor "${CMAKE_MATCH_1}")
      else()
        file(GLOB symbols /var/lib/dpkg/info/${package}-${arch}-cross.symbols
                          /var/lib/dpkg/info/${package}:*.symbols)
        set(floor)
        foreach(file IN LISTS symbols)
          file(STRINGS "${file}" found REGEX "^ ${node}@${node} ")
          if(found)
            string(REGEX REPLACE ".* " "" floor "${found}")
            break()
          endif()
        endforeach()
        if(NOT floor)
          message(FATAL_ERROR "${binary} uses ${node} of ${library}, and no symbols file of "
                              "${package} on this machine says which version brought it")
        endif()
      endif()
      if(NOT DEFINED floor_of_${package} OR floor VERSION_GREATER floor_of_${package})
        set(floor_of_${package} "${floor}")
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES packages)
  list(SORT packages)
  set(depends)
  foreach(package IN LISTS packages)
    if(DEFINED floor_of_${package})
      list(APPEND depends "${package} (>= ${floor_of_${package}})")
    else()
      list(APPEND depends "${package}")
    endif()
  endforeach()
  list(JOIN depends ", " depends)
  set(${out} "${depends}" PARENT_SCOPE)
endfunction()
