# The embedded build: the library's sources compiled once more, against the embedded server
# library libmariadbd and the headers that come with it, for programs that start MariaDB
# inside the process (TVardaneSrv::Embedded). Link `vardane` for a client-only program and
# `vardane_embedded` for one with the embedded server; never both in one program. The loader
# stays on the client build. Also: the embedded example, its tests, and the check that the
# client build does not load the embedded server library.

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

  add_library(vardane_embedded STATIC ${VARDANE_SOURCES})
  target_include_directories(vardane_embedded
    PUBLIC ${PROJECT_SOURCE_DIR}/include
    PRIVATE ${PROJECT_SOURCE_DIR} ${VARDANE_MARIADBD_INCLUDE_DIR} ${CURSES_INCLUDE_DIRS})
  # EMBEDDED_LIBRARY: the server headers then name the C API as the embedded library exports it.
  target_compile_definitions(vardane_embedded PRIVATE VARDANE_EMBEDDED=1 EMBEDDED_LIBRARY)
  target_link_libraries(vardane_embedded
    PUBLIC ${VARDANE_MARIADBD_LIBRARY} ${VARDANE_MARIADBD_DEPS} Threads::Threads ${CMAKE_DL_LIBS}
    PRIVATE ${CURSES_LIBRARIES})

  # The example: the school database in a fresh embedded server, filled by the loader's own
  # loading script (compiled here against the embedded build).
  add_executable(embedded_school examples/embedded_school.cpp loader/script.cpp)
  target_include_directories(embedded_school PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(embedded_school PRIVATE VARDANE_SAMPLE_DIR="${PROJECT_SOURCE_DIR}/sample")
  target_link_libraries(embedded_school PRIVATE vardane_embedded)
  set_target_properties(embedded_school PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/examples)
endif()

if(VARDANE_TESTS)
  enable_testing()
  set(VARDANE_EMBEDDED_TEST_DIR ${CMAKE_BINARY_DIR}/tests/embedded)
  file(MAKE_DIRECTORY ${VARDANE_EMBEDDED_TEST_DIR})

  # The client build must not load the embedded server library, neither through the dynamic
  # loader nor linked in statically.
  add_test(NAME client_build_without_embedded_server
           COMMAND ${CMAKE_COMMAND} -DMODE=without
                   -DPROGRAMS=$<TARGET_FILE:vardane-loader>$<SEMICOLON>$<TARGET_FILE:embedded_client_build_test>
                   -P ${PROJECT_SOURCE_DIR}/tests/embedded/embedded_link.cmake)

  find_package(GTest REQUIRED)
  # Embedded in the client build: it links, and fails clearly.
  add_executable(embedded_client_build_test tests/embedded/client_build_test.cpp)
  target_link_libraries(embedded_client_build_test PRIVATE vardane GTest::gtest GTest::gtest_main)
  add_test(NAME embedded_client_build_test COMMAND embedded_client_build_test)

  if(TARGET vardane_embedded)
    add_executable(embedded_test tests/embedded/embedded_test.cpp)
    # The tests check beside the library through a raw connection of the embedded library.
    target_include_directories(embedded_test PRIVATE ${VARDANE_MARIADBD_INCLUDE_DIR})
    target_compile_definitions(embedded_test PRIVATE EMBEDDED_LIBRARY)
    target_link_libraries(embedded_test PRIVATE vardane_embedded GTest::gtest GTest::gtest_main)

    # The embedded server starts once per process: each group of cases runs in a process of its
    # own, and each case folder (under the test folder) is made anew by its test.
    set(VARDANE_EMBEDDED_CASES
      embedded_server:EmbeddedServer.*
      embedded_before_start:BeforeStart.*
      embedded_missing_datadir:StartFailure/StartFailureTest.IsReportedAndFinal/MissingDataDirectory
      embedded_datadir_is_file:StartFailure/StartFailureTest.IsReportedAndFinal/DataDirectoryIsAFile
      embedded_messages_in_error_log:StartFailure/StartFailureTest.IsReportedAndFinal/MessagesInTheErrorLog
      embedded_unknown_option:StartFailure/StartFailureTest.IsReportedAndFinal/UnknownOption
      embedded_unknown_database:UnknownDatabase.*)
    foreach(c ${VARDANE_EMBEDDED_CASES})
      string(REPLACE ":" ";" nameAndFilter ${c})
      list(GET nameAndFilter 0 name)
      list(GET nameAndFilter 1 filter)
      add_test(NAME ${name} COMMAND embedded_test --gtest_filter=${filter})
      set_tests_properties(${name} PROPERTIES
        ENVIRONMENT VARDANE_EMBEDDED_TEST_DIR=${VARDANE_EMBEDDED_TEST_DIR} LABELS embedded)
    endforeach()

    # The example prints the same row counts as the loader's demo on the private server.
    add_test(NAME embedded_school_example
             COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:embedded_school>
                     -DFOLDER=${VARDANE_EMBEDDED_TEST_DIR}/school
                     -P ${PROJECT_SOURCE_DIR}/tests/embedded/embedded_school.cmake)
    set_tests_properties(embedded_school_example PROPERTIES LABELS embedded)

    # The link check is not vacuous: it does see the embedded server library where it is.
    add_test(NAME embedded_build_with_embedded_server
             COMMAND ${CMAKE_COMMAND} -DMODE=with -DPROGRAMS=$<TARGET_FILE:embedded_school>
                     -P ${PROJECT_SOURCE_DIR}/tests/embedded/embedded_link.cmake)
  endif()
endif()
