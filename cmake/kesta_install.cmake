# The system's version and where an install puts its pieces (GNU layout under the prefix):
# programs in bin/, the two shared libraries with their SONAMEs in lib/, their C headers in
# include/kesta/, a pkg-config file for each library, a man page for each program, and an
# example dosdevices directory and registry hive under the documentation directory (with the
# batch job examples, one directory per link mode, installed by runner/).
include_guard(GLOBAL)
include(GNUInstallDirs)

set(KESTA_VERSION 0.1.0)
set(KESTA_SOVERSION 0)
set(KESTA_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kesta)
set(KESTA_MAN_DIR ${PROJECT_SOURCE_DIR}/docs/man)

# kesta_install_program(<target> [MAN <page>]): the program and its man page (docs/man/<page>,
# default <target>.1).
function(kesta_install_program target)
  cmake_parse_arguments(ARG "" "MAN" "" ${ARGN})
  if(NOT ARG_MAN)
    set(ARG_MAN ${target}.1)
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${KESTA_MAN_DIR}/${ARG_MAN} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

# kesta_install_library(<target> HEADERS <file>... DESCRIPTION <text> [REQUIRES <pc>...]):
# the shared library, its public headers and its pkg-config file <name>.pc, made from
# cmake/kesta.pc.in. Its RUNPATH is $ORIGIN, so a library it needs from the same folder is
# found wherever the prefix is, and no build folder stays in it.
function(kesta_install_library target)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "HEADERS;REQUIRES" ${ARGN})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${ARG_HEADERS} DESTINATION ${KESTA_INSTALL_INCLUDEDIR})
  set(KESTA_PC_NAME ${target})
  set(KESTA_PC_DESCRIPTION ${ARG_DESCRIPTION})
  # The prefix is found from the file's own place, so the file holds for any prefix and DESTDIR.
  file(RELATIVE_PATH KESTA_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  set(KESTA_PC_REQUIRES "")
  if(ARG_REQUIRES)
    list(JOIN ARG_REQUIRES " " requires)
    set(KESTA_PC_REQUIRES "Requires.private: ${requires}\n")
  endif()
  set(pc ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kesta.pc.in ${pc} @ONLY)
  install(FILES ${pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
