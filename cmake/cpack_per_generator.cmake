# Read by cpack for each generator in turn (CPACK_PROJECT_CONFIG_FILE).
# The .deb is the tool alone, the component "haldrix"; the library's
# headers, archive and CMake package (the component "development") go into
# the .tar.gz, which holds everything, and come with `cmake --install`.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL haldrix)
  set(CPACK_DEBIAN_HALDRIX_PACKAGE_NAME haldrix)
  set(CPACK_DEBIAN_HALDRIX_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
endif()
