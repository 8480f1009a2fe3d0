# Tests of the embedded build, and the link checks of both builds.
if(VARDANE_TESTS)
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

  endif()
  if(TARGET embedded_school)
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

  # In a thread sanitizer tree, the embedded server library's own code is not checked (its
  # threads hand pages over in ways that the sanitizer cannot see; tests/tsan.supp).
  if(VARDANE_TSAN)
    get_property(embedded_tests DIRECTORY PROPERTY TESTS)
    set_property(TEST ${embedded_tests} APPEND PROPERTY ENVIRONMENT
                 "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
  endif()
endif()
