# Install rules: the shared library with the archive of the data containers its users compile
# against (see apps/CMakeLists.txt), its public headers (SEQ_RELAY_PUBLIC_HEADERS), a CMake
# package and a pkg-config file. Both package files work from any prefix given at install time.
include(CMakePackageConfigHelpers)

install(TARGETS seq_relay sr_data_wrappers EXPORT seq_relayTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/seq_relay)
foreach(_header IN LISTS SEQ_RELAY_PUBLIC_HEADERS)
  get_filename_component(_folder ${_header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${_header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/seq_relay/${_folder})
endforeach()

set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/seq_relay)
install(EXPORT seq_relayTargets NAMESPACE seq_relay:: DESTINATION ${_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/seq_relay-config.cmake.in
  ${PROJECT_BINARY_DIR}/seq_relay-config.cmake INSTALL_DESTINATION ${_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/seq_relay-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/seq_relay-config.cmake
              ${PROJECT_BINARY_DIR}/seq_relay-config-version.cmake
        DESTINATION ${_cmake_dir})

# The pkg-config file finds the prefix from its own place (pcfiledir), so that an install with
# --prefix gives right paths. Folders given as absolute paths are written as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(SEQ_RELAY_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _up "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(SEQ_RELAY_PC_PREFIX "\${pcfiledir}/${_up}")
endif()
foreach(_kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_kind}}")
    set(SEQ_RELAY_PC_${_kind} "${CMAKE_INSTALL_${_kind}}")
  else()
    set(SEQ_RELAY_PC_${_kind} "\${prefix}/${CMAKE_INSTALL_${_kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/seq_relay.pc.in ${PROJECT_BINARY_DIR}/seq_relay.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/seq_relay.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
