# Install rules: the shared library, the headers it needs, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS seq_relay EXPORT seq_relayTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/seq_relay)
foreach(_dir common data_wrappers bam interfaces ipc_tools seq_relay apps)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${_dir}/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/seq_relay/${_dir}
          FILES_MATCHING PATTERN "*.h")
endforeach()
if(EXISTS ${PROJECT_BINARY_DIR}/generated)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/generated/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/seq_relay FILES_MATCHING PATTERN "*.h")
endif()

set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/seq_relay)
install(EXPORT seq_relayTargets NAMESPACE seq_relay:: DESTINATION ${_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/seq_relay-config.cmake.in
  ${PROJECT_BINARY_DIR}/seq_relay-config.cmake INSTALL_DESTINATION ${_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/seq_relay-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/seq_relay-config.cmake
              ${PROJECT_BINARY_DIR}/seq_relay-config-version.cmake
        DESTINATION ${_cmake_dir})

configure_file(${PROJECT_SOURCE_DIR}/cmake/seq_relay.pc.in ${PROJECT_BINARY_DIR}/seq_relay.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/seq_relay.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
