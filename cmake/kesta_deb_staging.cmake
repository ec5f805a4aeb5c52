# Run by CPack on the staged files of the Debian package before they are packed: the man pages
# compressed (gzip -9n, no name or time stamp inside, so the package builds the same again),
# the copyright file and the compressed changelog in the documentation folder, and the
# libraries' RUNPATH $ORIGIN removed, since in the system's library folder the dynamic loader
# finds them by its own search and Debian forbids a custom search path there.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr")
if(NOT IS_DIRECTORY "${root}")
  message(FATAL_ERROR "no staged /usr in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()

function(kesta_gzip file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${file}: ${result}")
  endif()
endfunction()

file(GLOB_RECURSE man_pages "${root}/${CPACK_KESTA_DEB_MANDIR}/*.[1-9]")
foreach(page IN LISTS man_pages)
  kesta_gzip("${page}")
endforeach()

set(doc "${root}/${CPACK_KESTA_DEB_DOCDIR}")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_KESTA_DEB_COPYRIGHT}" "${doc}/copyright")
file(COPY_FILE "${CPACK_KESTA_DEB_CHANGELOG}" "${doc}/changelog.Debian")
kesta_gzip("${doc}/changelog.Debian")

file(GLOB libraries "${root}/${CPACK_KESTA_DEB_LIBDIR}/lib*.so.*.*")
foreach(library IN LISTS libraries)
  if(NOT IS_SYMLINK "${library}")
    file(RPATH_REMOVE FILE "${library}")
  endif()
endforeach()
