# Debian packages through CPack (cmake --build <dir> --target package):
#   liborvik-qdmi-device<major>  the versioned shared libraries and their QDMI device entries
#   liborvik-qdmi-device-dev     headers, the unversioned links, the CMake package, .pc files
# Configure with -DCMAKE_INSTALL_PREFIX=/usr so GNUInstallDirs picks the multiarch libdir.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(ORVIK_DEB_SOURCE liborvik-qdmi-device)
set(ORVIK_DEB_RUNTIME liborvik-qdmi-device${PROJECT_VERSION_MAJOR})
set(ORVIK_DEB_DEV liborvik-qdmi-device-dev)
# A Debian revision makes the version non-native, so changelog.Debian.gz is the right name.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(ORVIK_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ORVIK_DEB_SOURCE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description below starts with its own summary line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_VENDOR "liborvik-qdmi-device developers")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "liborvik-qdmi-device developers <devel@orvik.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ORVIK_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# ldconfig runs through a trigger, which lintian requires of a shared library package
# (CPack's own postinst and postrm also call it directly, which only costs a warning).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "QDMI device libraries for a REST quantum-computing service
QDMI hosts and drivers load these libraries to open sessions on the
service's quantum computers, read their device models and run circuit and
calibration jobs. The package also holds a qdmi.json with one device entry
per library for the common QDMI driver.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${ORVIK_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${ORVIK_DEB_RUNTIME} (= ${ORVIK_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "QDMI device libraries for a REST quantum-computing service (development files)
The C headers of the device libraries, their unversioned links, pkg-config
files and the CMake package, for hosts that compile against or link the
libraries.")

# Each package carries its copyright file and changelog.Debian.gz under share/doc/<package>.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
  ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/debian/changelog
          > ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
  VERBATIM)
add_custom_target(orvik_debian_changelog ALL
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
foreach(component IN ITEMS runtime dev)
  string(TOUPPER ${component} upper)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
                ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component})
endforeach()

include(CPack)
