# The Debian package (cpack -G DEB, or scripts/package): whatever the install rules install,
# under /usr, with the libraries' SONAMEs, Depends computed from the binaries by
# dpkg-shlibdeps, a shlibs file and the ldconfig trigger. What Debian's policy asks beyond a
# plain install (compressed man pages, the copyright file and changelog, libraries without a
# RUNPATH in the system's directory) is done on the staged files alone
# (cmake/kesta_deb_staging.cmake), so that an install into a prefix stays as it is.
include_guard(GLOBAL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kesta)
set(CPACK_PACKAGE_VERSION ${KESTA_VERSION})
# The package's own revision of the system's version (a change of the packaging alone).
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_VENDOR "KESTA")
# The package's maintainer; a site that builds its own package names itself here.
set(KESTA_PACKAGE_MAINTAINER "KESTA developers <kesta@example.com>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${KESTA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware loader and driver for KESTA receipt printers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The lines under the summary (CPACK_PACKAGE_DESCRIPTION_SUMMARY).
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "The firmware loader (kesta-loader), the driver's batch program (kesta-driver),\n"
       "the supervisor of the drivers' control channel, the simulators of the printer,\n"
       "the link and the serial device server, the libraries libwinseria and\n"
       "libvarnodrv with their C headers and pkg-config files, man pages and examples.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps, which runs in the staged tree, finds the package's own libraries there.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg runs ldconfig once after the packages it installs, through this trigger.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_KESTA_DEB_COPYRIGHT ${PROJECT_SOURCE_DIR}/packaging/debian/copyright)
set(CPACK_KESTA_DEB_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
set(CPACK_KESTA_DEB_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(CPACK_KESTA_DEB_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_KESTA_DEB_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/kesta_deb_staging.cmake)
# CPack hands its own variables (CPACK_*) to the staging script, so these are named so too.
include(CPack)
