# Read by cpack for each generator in turn (CPACK_PROJECT_CONFIG_FILE).
# The .deb generator makes two packages: haldrix, the tool (the component
# "haldrix"), and haldrix-dev, the library's headers, static library and
# CMake package (the component "development"). The .tar.gz holds everything
# `cmake --install` puts in place.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  # Each package's description starts with its own summary line: the
  # project's summary, which cpack would put before both, is the tool's.
  set(haldrix_summary "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
  set(CPACK_COMPONENTS_ALL haldrix development)
  set(CPACK_DEBIAN_HALDRIX_PACKAGE_NAME haldrix)
  set(CPACK_DEBIAN_HALDRIX_DESCRIPTION "${haldrix_summary}\n${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME haldrix-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
      "${CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUMMARY}\n${CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DESCRIPTION}")
  # The library is static: nothing for dpkg-shlibdeps to find.
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
endif()
