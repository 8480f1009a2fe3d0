# The embedded build: the library's sources compiled once more, against the embedded server
# library libmariadbd and the headers that come with it, for programs that start MariaDB
# inside the process (TVardaneSrv::Embedded). Link `vardane` for a client-only program and
# `vardane_embedded` for one with the embedded server; never both in one program. The loader
# stays on the client build. Also: the embedded example. Its tests, and the check that the
# client build does not load the embedded server library, are in embedded_tests.cmake.

find_library(VARDANE_MARIADBD_LIBRARY NAMES mariadbd mysqld)
# libmariadbd-dev has its own header folder (mysql.h for the server's structures, beside
# mysql_embed.h); the client library's /usr/include/mariadb does not match this library.
find_path(VARDANE_MARIADBD_INCLUDE_DIR NAMES mysql_embed.h PATH_SUFFIXES mariadb/server mysql/server)

if(NOT VARDANE_MARIADBD_LIBRARY OR NOT VARDANE_MARIADBD_INCLUDE_DIR)
  message(STATUS "libmariadbd (libmariadbd-dev) not found: the embedded build, its example and tests are skipped")
else()
  message(STATUS "Embedded server library: ${VARDANE_MARIADBD_LIBRARY} (headers ${VARDANE_MARIADBD_INCLUDE_DIR})")
  find_package(Threads REQUIRED)

  # The shared library names what it needs itself (crypt, numa, z, ssl, crypto, pcre2-8,
  # uring, aio); a static archive does not, so then they are linked here.
  set(VARDANE_MARIADBD_DEPS "")
  if(VARDANE_MARIADBD_LIBRARY MATCHES "\\.a$")
    foreach(dep crypt numa z ssl crypto pcre2-8 uring aio)
      find_library(VARDANE_MARIADBD_DEP_${dep} NAMES ${dep})
      if(VARDANE_MARIADBD_DEP_${dep})
        list(APPEND VARDANE_MARIADBD_DEPS ${VARDANE_MARIADBD_DEP_${dep}})
      endif()
    endforeach()
  endif()

  add_library(vardane_embedded ${VARDANE_SOURCES})
  add_library(vardane::embedded ALIAS vardane_embedded)
  target_include_directories(vardane_embedded
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${PROJECT_SOURCE_DIR})
  # The server's headers are those of another project: their warnings are not ours.
  target_include_directories(vardane_embedded SYSTEM PRIVATE ${VARDANE_MARIADBD_INCLUDE_DIR})
  target_compile_features(vardane_embedded PUBLIC cxx_std_20)
  set_target_properties(vardane_embedded PROPERTIES EXPORT_NAME embedded
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
    POSITION_INDEPENDENT_CODE ON)
  # EMBEDDED_LIBRARY: the server headers then name the C API as the embedded library exports it.
  target_compile_definitions(vardane_embedded PRIVATE VARDANE_EMBEDDED=1 EMBEDDED_LIBRARY)
  target_link_libraries(vardane_embedded
    PUBLIC ${VARDANE_MARIADBD_LIBRARY} ${VARDANE_MARIADBD_DEPS} Threads::Threads ${CMAKE_DL_LIBS}
    PRIVATE PkgConfig::LIBCRYPTO)

  # The example: the school database in a fresh embedded server, filled by the loader's own
  # loading script (compiled here against the embedded build).
  if(VARDANE_EXAMPLES)
    add_executable(embedded_school examples/embedded_school.cpp loader/script.cpp)
    target_include_directories(embedded_school PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(embedded_school PRIVATE VARDANE_SAMPLE_DIR="${PROJECT_SOURCE_DIR}/sample")
    target_link_libraries(embedded_school PRIVATE vardane_embedded)
    set_target_properties(embedded_school PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/examples)
  endif()
endif()

