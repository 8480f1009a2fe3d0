# Installing the library: the libraries and public headers, an exported CMake package
# (find_package(vardane) gives vardane::vardane and, when built, vardane::embedded) with its
# version file, and pkg-config files (vardane.pc, vardane-embedded.pc).
include(CMakePackageConfigHelpers)

set(VARDANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vardane)
set(VARDANE_INSTALL_TARGETS vardane)
if(TARGET vardane_embedded)
  list(APPEND VARDANE_INSTALL_TARGETS vardane_embedded)
endif()

install(TARGETS ${VARDANE_INSTALL_TARGETS} EXPORT vardaneTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/vardane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(EXPORT vardaneTargets NAMESPACE vardane:: DESTINATION ${VARDANE_CMAKE_DIR})

configure_package_config_file(cmake/vardaneConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/vardaneConfig.cmake
                              INSTALL_DESTINATION ${VARDANE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vardaneConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vardaneConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/vardaneConfigVersion.cmake
        DESTINATION ${VARDANE_CMAKE_DIR})

# pkg-config: a static library needs the client library on the consumer's link line too.
# The files find the prefix from where they lie (they are installed in <libdir>/pkgconfig).
if(BUILD_SHARED_LIBS)
  set(VARDANE_PC_REQUIRES "Requires.private: libmariadb libcrypto")
else()
  set(VARDANE_PC_REQUIRES "Requires: libmariadb libcrypto")
endif()
set(VARDANE_PC_PREFIX "\${pcfiledir}/..")
string(REGEX MATCHALL "[^/]+" VARDANE_LIBDIR_PARTS "${CMAKE_INSTALL_LIBDIR}")
foreach(part ${VARDANE_LIBDIR_PARTS})
  string(APPEND VARDANE_PC_PREFIX "/..")
endforeach()
configure_file(cmake/vardane.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vardane.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vardane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(TARGET vardane_embedded)
  set(VARDANE_PC_EMBEDDED_LIBS "${VARDANE_MARIADBD_LIBRARY}")
  foreach(dep ${VARDANE_MARIADBD_DEPS})
    string(APPEND VARDANE_PC_EMBEDDED_LIBS " ${dep}")
  endforeach()
  configure_file(cmake/vardane-embedded.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vardane-embedded.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vardane-embedded.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
